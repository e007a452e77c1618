/* Compiled twice, as C: once in the tools' view and once in the module's.
 * Including the record headers checks every size and offset at compile
 * time; the functions report the rule region's view-dependent layout. */
#include "common_hdr.h"
#include "ctl_request.h"
#include "flash_hdr.h"
#include "port_hdr.h"
#include "regex_hdr.h"
#include "rule_hdr.h"
#include "rx_hdr.h"
#include "tcp_hdr.h"
#include "tx_hdr.h"
#include "vr_ring.h"

#if VR_IN_MODULE
#define VIEW(name) name##_module_view
#else
#define VIEW(name) name##_tools_view
#endif

size_t VIEW(vr_rule_handler_size)(void);
size_t VIEW(vr_rule_handler_mutex_offset)(void);
size_t VIEW(vr_rule_handler_hash_rules_offset)(void);

size_t VIEW(vr_rule_handler_size)(void)
{
	return sizeof(rule_handler);
}

size_t VIEW(vr_rule_handler_mutex_offset)(void)
{
	return offsetof(rule_handler, mutex);
}

size_t VIEW(vr_rule_handler_hash_rules_offset)(void)
{
	return offsetof(rule_handler, hash_rules);
}
