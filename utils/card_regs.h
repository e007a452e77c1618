/* The card's register window (region 0, 128 MiB): offsets in bytes from its
 * start, by block.  The window is mapped uncached; registers are accessed
 * with plain 32- or 64-bit loads and stores as their width says. */
#ifndef VR_CARD_REGS_H
#define VR_CARD_REGS_H

/* ---- PCI identity ------------------------------------------------------ */
#define VR_PCI_VENDOR_ID 0x5652
#define VR_PCI_DEVICE_ID 0x3c91
#define VR_BAR0_MIN_SIZE 0x8000000ull  /* the register window, 128 MiB */

/* ---- MAC, ports and line options (0x0 - 0x18) ------------------------- */
#define VR_REG_MAC_CTRL 0x0          /* 32: bits 0-3 ports 0-3 on */
#define VR_MAC_PORTS_MASK 0xFu
#define VR_REG_LINK 0x8              /* 32: bit p = port p link bit */
#define VR_REG_SEND_GAP 0x10         /* 32 */
#define VR_REG_LINE_OPTS 0x18        /* 32: bit 1 PPP FCS, bit 2 scrambling */
#define VR_LINE_PPP_FCS (1u << 1)
#define VR_LINE_SCRAMBLE (1u << 2)

/* ---- per-port counters (64-bit, 0x200 + 0x40*port) -------------------- */
#define VR_REG_PORT_BASE(p) (0x200 + 0x40 * (p))
#define VR_REG_PORT_RX_PKTS(p) (VR_REG_PORT_BASE(p) + 0x00)
#define VR_REG_PORT_RX_ERRORS(p) (VR_REG_PORT_BASE(p) + 0x08)
#define VR_REG_PORT_RX_DROPPED(p) (VR_REG_PORT_BASE(p) + 0x10)
#define VR_REG_PORT_TX_PKTS(p) (VR_REG_PORT_BASE(p) + 0x18)
#define VR_REG_PORT_RX_BYTES(p) (VR_REG_PORT_BASE(p) + 0x20)
#define VR_REG_PORT_RX_ERROR_BYTES(p) (VR_REG_PORT_BASE(p) + 0x28)
#define VR_REG_PORT_RX_DROPPED_BYTES(p) (VR_REG_PORT_BASE(p) + 0x30)
#define VR_REG_PORT_TX_BYTES(p) (VR_REG_PORT_BASE(p) + 0x38)
#define VR_PORTS 4

/* ---- IP category counters (64-bit, 0x1000 - 0x1180) ------------------- */
#define VR_IP_CATEGORIES 8
#define VR_REG_IP_V4_PKTS(k) (0x1000 + 0x10 * (k))
#define VR_REG_IP_V6_PKTS(k) (0x1008 + 0x10 * (k))
#define VR_REG_IP_UNKNOWN_PKTS 0x1080
#define VR_REG_IP_V4_BYTES(k) (0x1100 + 0x10 * (k))
#define VR_REG_IP_V6_BYTES(k) (0x1108 + 0x10 * (k))
#define VR_REG_IP_UNKNOWN_BYTES 0x1180
/* Category 3 counts into its IPv4 or its IPv6 registers as the low 32 bits
 * of the IP layer setting (VR_REG_IPLAYER) say. */
#define VR_IP_CATEGORY_IPLAYER 3

/* ---- receive path settings (0x1200 - 0x1290) -------------------------- */
#define VR_REG_SNAPLEN 0x1200
#define VR_REG_BASE_TIME 0x1208      /* 64: (sec << 32) + nsec */
#define VR_REG_DEFRAG 0x1210         /* 32: bit 0 defrag, bit 16 upload frags */
#define VR_DEFRAG_ON (1u << 0)
#define VR_DEFRAG_UPLOAD (1u << 16)
#define VR_REG_PKT_UPLOAD 0x1240     /* 64 */
#define VR_REG_IPV6_HASH_BITMAP 0x1248 /* 64 */
#define VR_REG_STORE_SCHEME 0x1250   /* 64 */
#define VR_REG_RX_ERROR_PKTS0 0x1258 /* 64: the two error packet counters */
#define VR_REG_RX_ERROR_PKTS1 0x1260 /* 64 */
#define VR_REG_RX_ERROR_BYTES 0x1268 /* 64 */
#define VR_REG_HASH_MODE 0x1270      /* 64 */
#define VR_REG_FILL_HASHID 0x1278    /* 64 */
#define VR_REG_IPLAYER 0x1280        /* 64 */
#define VR_REG_IPV4_HASH_BITMAP 0x1290 /* 64 */

/* ---- engine switches --------------------------------------------------- */
#define VR_REG_FILTER_CTRL 0x3000    /* 32: bit 0 port filter, bit 1 rules */
#define VR_FILTER_PORT_ON (1u << 0)
#define VR_FILTER_RULE_ON (1u << 1)
#define VR_REG_TCP_CTRL 0x4000       /* 32: bit 0 stream mgmt, bit 1 OOO */
#define VR_TCP_MNG_ON (1u << 0)
#define VR_TCP_OOO_ON (1u << 1)
#define VR_REG_TCP_OOO_PKTS 0x4008   /* 32 */
#define VR_REG_TCP_OLD_DATA 0x4010   /* 32: non-zero = deliver old data */
#define VR_REG_REGEX_CTRL 0x5000     /* 32: bit 0 on, bit 1 keep-order OFF */
#define VR_REGEX_ON (1u << 0)
#define VR_REGEX_NO_KEEP_ORDER (1u << 1)

/* ---- rule filter, its log and reset packets, forwarding -------------- */
/* (0x40-0x58, 0x3000-0x3720, 0x3800-0x3FF8, 0x4030, 0x4038, 0x6000, 0x6008,
 * 0x8000-0x8048) */
#define VR_REG_RULE_PRIOR_ENABLE 0x3008   /* 32: the card weighs rule priorities */
#define VR_REG_RULE_WRITE_READY 0x3028    /* 64: bit 7 = a slot write is accepted */
#define VR_RULE_WRITE_READY 0x80ull
#define VR_REG_RULE_FILT_DEFAULT 0x3040   /* 32: filter action of frames no rule hits */
#define VR_REG_RULE_HASH_CALCNT 0x3058    /* 64: entries of the hash mask table */
#define VR_REG_RULE_RATIO_MASK 0x3060     /* 64: low 12 bits must not all be 0 */
#define VR_REG_RULE_RATIO_CTRL 0x3068     /* 64: bit 0 ratio rules on */
#define VR_RULE_RATIO_ON 1ull
#define VR_REG_LOG_SERVER(k) (0x3200 + 8 * (k)) /* host-order IPv4 in the low half */
#define VR_LOG_SERVERS 64
#define VR_REG_LOG_SERVER_PORT 0x3400     /* 32 */
#define VR_REG_LOCAL_IP 0x3408            /* 32: host order */
#define VR_REG_LOG_SRC_PORT 0x3410        /* 32 */
#define VR_REG_SEND_RANDOM 0x3418         /* 32 */
#define VR_REG_SEND_PORTS 0x3420          /* 32: bits 0-1 reset port, 2-3 log port */
#define VR_SEND_PORTS_RST_SHIFT 0
#define VR_SEND_PORTS_LOG_SHIFT 2
#define VR_REG_RST_DST_MAC 0x3428         /* 64: 48-bit MAC, first byte highest */
#define VR_REG_LOG_DST_MAC 0x3430         /* 64 */
#define VR_REG_RULE_FILTER_HITS 0x3680    /* 64: filter action 1 */
/* Send (block) action k = 1..8.  Actions 1, 2, 5 and 6 count SYN frames
 * apart, in the register after their own. */
#define VR_REG_RULE_BLOCK1_HITS 0x3688
#define VR_REG_RULE_BLOCK1_SYN_HITS 0x3690
#define VR_REG_RULE_BLOCK2_HITS 0x3698
#define VR_REG_RULE_BLOCK2_SYN_HITS 0x36A0
#define VR_REG_RULE_BLOCK3_HITS 0x36A8
#define VR_REG_RULE_BLOCK4_HITS 0x36B0
#define VR_REG_RULE_BLOCK5_HITS 0x36B8
#define VR_REG_RULE_BLOCK5_SYN_HITS 0x36C0
#define VR_REG_RULE_BLOCK6_HITS 0x36C8
#define VR_REG_RULE_BLOCK6_SYN_HITS 0x36D0
#define VR_REG_RULE_BLOCK7_HITS 0x36D8
#define VR_REG_RULE_BLOCK8_HITS 0x36E0
#define VR_REG_RULE_LOG_HITS(k) (0x36F0 + 8 * ((k) - 1)) /* log action k = 1, 2 */
#define VR_REG_RULE_MASK(k) (0x3800 + 8 * (k)) /* 64 */
#define VR_RULE_MASKS 256                 /* room before 0x4000 */
#define VR_REG_PORT_MAC(p) (0x40 + 8 * (p)) /* 64: source MAC of port p */
#define VR_REG_STREAM_FWD_ENABLE 0x4030   /* 64 */
#define VR_REG_STREAM_FWD_PKT_NUM 0x4038  /* 64 */
#define VR_REG_SEND_MTU 0x6000            /* 32 */
#define VR_REG_TCP_CHECKSUM 0x6008        /* 32 */
#define VR_REG_TRUNC_FWD_ENABLE 0x8000    /* 64 */
#define VR_REG_TRUNC_FWD_LEN 0x8008
#define VR_REG_CHANGE_TRUNC_FWD_PORT 0x8010
#define VR_REG_TRUNC_FWD_PORT 0x8018
#define VR_REG_CHANGE_TRUNC_FWD_DST_MAC 0x8020
#define VR_REG_TRUNC_FWD_DST_MAC 0x8028
#define VR_REG_CHANGE_FWD_PORT 0x8030
#define VR_REG_FWD_PORT 0x8038
#define VR_REG_CHANGE_FWD_DST_MAC 0x8040
#define VR_REG_FWD_DST_MAC 0x8048
/* ---- port filter hit counters (64-bit): frames whose port hit a set bit
 * of that bitmap, counted by the card ------------------------------------ */
#define VR_REG_PORT_HITS_TCP_DST 0x3708
#define VR_REG_PORT_HITS_UDP_DST 0x3710
#define VR_REG_PORT_HITS_TCP_SRC 0x3718
#define VR_REG_PORT_HITS_UDP_SRC 0x3720

/* ---- regex engine (0x5008 - 0x5700) ------------------------------------ */
#define VR_REG_REGEX_MATCH_LEN 0x5008  /* 32: bytes of payload scanned, 0 = all */
#define VR_REG_REGEX_BRAM_NUM 0x5010   /* 64: number of block RAMs (low 32 bits) */
#define VR_REG_REGEX_LOAD_SEQ 0x5018   /* 64: the library adds 1 after each load's tables */
#define VR_REG_REGEX_QDR_MASK 0x5100   /* 64: QDR groups, ORed */
#define VR_REG_REGEX_BRAM_MASK 0x5108  /* 64: block-RAM groups, ORed */
/* Descriptors (64): start state in the low half, first accepting state in
 * the high half.  QDR group k; block-RAM group c = k - group_split. */
#define VR_REG_REGEX_QDR_DESC(k) (0x5200 + 8 * (k))
#define VR_REG_REGEX_BRAM_DESC(c) (0x5300 + 8 * (c))
#define VR_REG_REGEX_BRAM_SIZES 0x5700 /* 64: block RAM 0 size low, block RAM 1 high */

/* ---- match counters (64-bit): rule hits of type k + 1, k = 0..15 ------- */
#define VR_MATCH_COUNTERS 16
#define VR_REG_MATCH_COUNTER(k) (0x3600 + 8 * (k))

/* ---- I2C controller (64-bit) ------------------------------------------ */
#define VR_REG_IIC_LOCK 0x7000
#define VR_REG_IIC_CMD 0x7008
#define VR_REG_IIC_RESULT 0x7010
/* Command and result word (iic_operates, low 32 bits). */
#define VR_IIC_DATA_MASK 0xFFu         /* bits 0-7: data byte */
#define VR_IIC_ADDR_SHIFT 8            /* bits 8-15: register address */
#define VR_IIC_WRITE (1u << 16)        /* 1 = write, 0 = read */
#define VR_IIC_DEV_SHIFT 17            /* bits 17-23: 7-bit device address */
#define VR_IIC_DEV_MASK 0x7Fu
#define VR_IIC_BUS_SHIFT 24            /* bits 24-26: bus */
#define VR_IIC_BUS_MASK 0x7u
#define VR_IIC_VALID (1u << 27)        /* result: the device answered */
#define VR_IIC_DONE (1u << 28)         /* result: the operation finished */
#define VR_IIC_CLOCK_SYNTH 0x69        /* clock synthesiser, buses 1-3 */
#define VR_IIC_SERDES 0x43             /* serdes, buses 2-3 */
#define VR_CLOCK_REG_ROW0 16         /* synthesiser registers 16 + 6*row */
#define VR_CLOCK_REG_FREQ_SEL 64     /* synthesiser frequency selection */
#define VR_SERDES_REG_PAGE 0x7F
#define VR_SERDES_REG_CTRL 3

/* ---- receive stream block (0x10000 + 0x80*sid) ------------------------ */
#define VR_REG_RX_BASE(sid) (0x10000 + 0x80 * (sid))
#define VR_REG_RX_PFN(sid) (VR_REG_RX_BASE(sid) + 0x00)      /* 32 */
#define VR_REG_RX_WRITE_PTR(sid) (VR_REG_RX_BASE(sid) + 0x08) /* 32, card */
#define VR_REG_RX_READ_PTR(sid, slot) (VR_REG_RX_BASE(sid) + 0x10 + 8 * (slot))
#define VR_REG_RX_PKTS(sid) (VR_REG_RX_BASE(sid) + 0x40)     /* 64 */
#define VR_REG_RX_BYTES(sid) (VR_REG_RX_BASE(sid) + 0x48)    /* 64 */
#define VR_REG_RX_DROP_PKTS(sid) (VR_REG_RX_BASE(sid) + 0x50) /* 64 */
#define VR_REG_RX_DROP_BYTES(sid) (VR_REG_RX_BASE(sid) + 0x58) /* 64 */
/* A word of the stream's block the card leaves unused.  A reader waiting on
 * a virtual card's stream sets it before it naps; the card clears it and
 * wakes the reader after it publishes the write position
 * (utils/card_wake.h).  Nothing reads or writes it on a real card. */
#define VR_REG_RX_NAPPING(sid) (VR_REG_RX_BASE(sid) + 0x60)   /* 32 */
#define VR_RX_SLOT_UNUSED 0xFFFFFFFFu

#define VR_REG_RX_BUF_SIZE 0x12008   /* 32: bytes per receive buffer */
#define VR_REG_DMA_CTRL 0x12010
#define VR_REG_RX_STREAM_NUM 0x12018 /* 32 */
#define VR_REG_LOAD_BALANCE 0x12020  /* 32 */
#define VR_REG_RX_PRIV_SLOT(sid) (0x12200 + 8 * (sid)) /* 64 */
#define VR_RX_NO_PRIV_SLOT (~0ULL) /* the privileged-slot register: none */

/* ---- hash-to-stream tables (256 entries of 8 bytes, low 32 bits used) -- */
#define VR_REG_STREAM_TBL_V4 0x13000
#define VR_REG_STREAM_TBL_V6 0x13800
#define VR_STREAM_TBL_ENTRIES 256

/* ---- transmit slot block (0x14000 + 0x40*sid + 0x20*slot) -------------- */
#define VR_REG_TX_SLOT(sid, slot) (0x14000 + 0x40 * (sid) + 0x20 * (slot))
#define VR_REG_TX_PFN(sid, slot) (VR_REG_TX_SLOT(sid, slot) + 0x00)
#define VR_REG_TX_READ_PTR(sid, slot) (VR_REG_TX_SLOT(sid, slot) + 0x08)  /* card */
#define VR_REG_TX_WRITE_PTR(sid, slot) (VR_REG_TX_SLOT(sid, slot) + 0x10) /* sender */
#define VR_REG_TX_BUF_SIZE 0x16008   /* 32: bytes per send buffer */
#define VR_REG_TX_STREAM_NUM 0x16010 /* 32 */
#define VR_REG_TX_CTRL 0x16030       /* 64: bit 0 transmit on */
#define VR_TX_ON 1u

/* ---- TCP engine status and counters (64-bit), as vr_tcp names them ----- */
#define VR_REG_TCP_MNG_STATUS(k) (0x4100 + 8 * (k))     /* k = 0..2 */
#define VR_REG_TCP_REORDER_STATUS(k) (0x4118 + 8 * (k)) /* k = 0..1 */
#define VR_REG_TCP_RECV_TOTAL 0x4400      /* [recv] packets seen by the engine */
#define VR_REG_TCP_RECV_SYN 0x4408
#define VR_REG_TCP_RECV_ACK 0x4410
#define VR_REG_TCP_RECV_FIN 0x4418
#define VR_REG_TCP_RECV_RST 0x4420
#define VR_REG_TCP_UPLD_TOTAL 0x4428      /* [upld] */
#define VR_REG_TCP_UPLD_NOTCP 0x4430
#define VR_REG_TCP_STREAMS 0x4438         /* [tcp] streams opened */
#define VR_REG_TCP_STREAMS_CLOSED 0x4440
#define VR_REG_TCP_OOO_STREAMS 0x4448     /* [ooo] streams with out-of-order data */
#define VR_REG_TCP_OOO_STREAMS_CLOSED 0x4450
#define VR_REG_TCP_OOO_PKTS_TOTAL 0x4458
#define VR_REG_TCP_RPLC_DATA 0x4460       /* [rplc] */
#define VR_REG_TCP_RPLC_EMPTY 0x4468
#define VR_REG_TCP_RBLD_DATA 0x4470       /* [rbld] */
#define VR_REG_TCP_PROC_NEW 0x4478        /* [proc] */
#define VR_REG_TCP_PROC_SYN 0x4480
#define VR_REG_TCP_PROC_ACK 0x4488
#define VR_REG_TCP_PROC_FIN 0x4490
#define VR_REG_TCP_PROC_RST 0x4498
#define VR_REG_TCP_DROP_NO_DATA 0x44A0    /* [drop] */
#define VR_REG_TCP_DROP_NO_HIT 0x44A8
#define VR_REG_TCP_DROP_OLD 0x44B0
#define VR_REG_TCP_DROP_FIN 0x44B8
#define VR_REG_TCP_DROP_RETRSN 0x44C0
#define VR_REG_TCP_DROP_OVERLAP 0x44C8
#define VR_REG_TCP_OTHER_UPDT 0x44D0      /* [other] */
#define VR_REG_TCP_OTHER_READ 0x44D8
#define VR_REG_TCP_RBLD_EMPTY 0x44E0
#define VR_REG_TCP_HOST_DEL 0x44E8        /* [host] requests taken */
#define VR_REG_TCP_HOST_OOO_FREE 0x44F0
#define VR_REG_TCP_STREAMS_DROPPED 0x44F8
#define VR_REG_TCP_HOST_OOO_DONE 0x4500
#define VR_REG_TCP_DATA_STREAMS 0x4508    /* [data tcp] */
#define VR_REG_TCP_DATA_CLOSED 0x4510
#define VR_REG_TCP_FIRST_DATA_OOO 0x4518
#define VR_REG_TCP_HOST_DONE 0x4520
#define VR_REG_TCP_RECV_SYN_ACK 0x4528
#define VR_REG_TCP_DROP_NO_HIT_RST 0x4530
#define VR_REG_TCP_DROP_NO_HIT_FIN 0x4538
#define VR_REG_TCP_DROP_NO_HIT_ACK 0x4540
#define VR_REG_TCP_FIN_CLOSE 0x4548
#define VR_REG_TCP_RST_CLOSE 0x4550
#define VR_REG_TCP_DROP_RST 0x4558
#define VR_REG_TCP_DATA_CLOSED_IDLE 0x4580
#define VR_REG_TCP_HOST_FWD_DEL 0x4588
#define VR_REG_TCP_COUNTERS_FIRST VR_REG_TCP_RECV_TOTAL
#define VR_REG_TCP_COUNTERS_LAST VR_REG_TCP_HOST_FWD_DEL

/* ---- TCP request queues ------------------------------------------------ */
#define VR_REG_TCP_Q_BASE(sid) (0x18000 + 0x20 * (sid))
#define VR_REG_TCP_Q_PFN(sid) (VR_REG_TCP_Q_BASE(sid) + 0x00)
#define VR_REG_TCP_Q_READ_PTR(sid) (VR_REG_TCP_Q_BASE(sid) + 0x08)
#define VR_REG_TCP_Q_WRITE_PTR(sid) (VR_REG_TCP_Q_BASE(sid) + 0x10)
#define VR_REG_TCP_Q_DMA_STATUS 0x1A000 /* 64 */
#define VR_REG_TCP_Q_SIZE 0x1A008
#define VR_REG_TCP_STREAM_NUM 0x1A010
#define VR_TCP_Q_BYTES 0x20000       /* request queue size in bytes */

/* ---- rule region registers --------------------------------------------- */
#define VR_REG_RULE_PFN 0x1C000
#define VR_REG_RULE_RIR_LEN 0x1C008
#define VR_REG_RULE_RIR_WRITE_PTR 0x1C010
#define VR_REG_RULE_REQ_GAP 0x1C018
#define VR_RULE_REQ_GAP_INIT 100     /* initial request gap */
#define VR_REG_WORK_MODE 0x1C050     /* 64 */

/* ---- card control (0x100000 - 0x100F00) ------------------------------- */
#define VR_REG_RESET 0x100000        /* 32: flags, cleared by the card */
#define VR_RESET_DATAPATH 1u         /* positions restart, privileged slots forgotten */
#define VR_RESET_COUNTERS 2u         /* every counter to 0 */
#define VR_RESET_ENGINES 4u          /* engines drop their state */
#define VR_RESET_LOAD 1u             /* written when the module binds */
#define VR_RESET_UNLOAD 7u           /* written when it lets go */
#define VR_REG_CAPABILITY 0x100010   /* 64 */
#define VR_CAP_PORT (1ull << 2)
#define VR_CAP_RULE (1ull << 3)
#define VR_CAP_TCP (1ull << 6)
#define VR_CAP_REGEX (1ull << 7)
#define VR_CAP_FREQ_SHIFT(port) (32 + 4 * (port))
#define VR_CAP_FREQ_MASK 0xFull
#define VR_REG_IDENTITY 0x100018     /* 64 */
#define VR_REG_LINK_RETRAIN 0x100060 /* 64 */
#define VR_LINK_RETRAIN_REQUEST 0x1FFFFFFFFull
#define VR_REG_FLASH_ADDR 0x100200   /* 32 */
#define VR_REG_FLASH_CTRL 0x100208   /* 32: writing it starts one access */
#define VR_FLASH_CTRL_CMD_WRITE (1u << 16) /* command byte in bits 0-7 */
#define VR_FLASH_CTRL_READ (1u << 17)      /* read command in bits 0-7 */
#define VR_FLASH_CTRL_CMD_MASK 0xFFu
#define VR_REG_FLASH_RESP 0x100210   /* 32: bit 16 done, bits 0-15 data */
#define VR_FLASH_RESP_DONE (1u << 16)
#define VR_FLASH_RESP_DATA_MASK 0xFFFFu
/* A register the card leaves unused.  A virtual card keeps it non-zero while
 * its card thread sleeps; the libraries wake it there after a store it must
 * act on (utils/card_wake.h).  A real card never sets it. */
#define VR_REG_CARD_ASLEEP 0x100F00  /* 32 */
/* Flash commands (Intel command set). */
#define VR_FLASH_CMD_READ_ARRAY 0xFF
#define VR_FLASH_CMD_READ_STATUS 0x70
#define VR_FLASH_CMD_CONFIG_SETUP 0x60 /* then 0x03: read configuration = address */
#define VR_FLASH_CMD_SET_READ_CONFIG 0x03

/* ---- large windows ------------------------------------------------------ */
#define VR_WIN_PORT_BITMAPS 0x200000
/* The four port bitmaps, 1024 64-bit words each; port p is bit p % 64 of
 * word p / 64. */
#define VR_PORT_BITMAP_BYTES 0x2000
#define VR_WIN_TCP_DPORT_BITMAP (VR_WIN_PORT_BITMAPS + 0x0000)
#define VR_WIN_UDP_DPORT_BITMAP (VR_WIN_PORT_BITMAPS + 0x2000)
#define VR_WIN_TCP_SPORT_BITMAP (VR_WIN_PORT_BITMAPS + 0x4000)
#define VR_WIN_UDP_SPORT_BITMAP (VR_WIN_PORT_BITMAPS + 0x6000)
#define VR_WIN_REGEX_QDR 0x2000000
#define VR_WIN_REGEX_BRAM 0x3000000
/* QDR memory word i (i < 524288) at VR_WIN_REGEX_QDR + 32 * i: three 64-bit
 * lanes.  Block-RAM pair p: a 64 KiB window at VR_WIN_REGEX_BRAM +
 * 0x10000 * p, 256 states of 256 one-byte transitions. */
#define VR_REGEX_QDR_WORDS 0x80000
#define VR_REGEX_QDR_WORD_BYTES 32
#define VR_REGEX_BRAM_PAIR_BYTES 0x10000
#define VR_WIN_RULE_TABLE 0x4000000   /* 2^20 slots of 64 bytes; 24 are used */
#define VR_RULE_CARD_SLOT_SIZE 64
#define VR_WIN_RATIO_TABLE 0x200000   /* the same words as the port bitmaps */
#define VR_RATIO_ENTRIES 1025

#endif /* VR_CARD_REGS_H */
