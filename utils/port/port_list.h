// Inside port_utils: the reader of port list files.
//
// A port list holds one port number per line.  Each line is cleaned as
// every configuration line is (del_space: everything from '#' on is a
// comment, blanks and tabs are dropped), so "80 80" is port 8080 and a dump
// section can be read back.  Lines are read whole, whatever their length;
// a line may end in LF or CR LF, or at the end of the file.  After
// cleaning, a line is empty (skipped), a port (an optional sign and decimal
// digits, 0..65535), or refused.
#ifndef VR_PORT_LIST_H
#define VR_PORT_LIST_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace vr::port {

enum class LineVerdict { empty, port, refused };

// Judges one line without its line end (which may hold any byte, NUL
// included); line is cleaned in place.  *port is set for LineVerdict::port.
LineVerdict judge_line(std::string &line, int *port);

// Reads the list from in to its end: set(port) for every port line, in
// order, and for every refused line the message
//   "\nError: port invalid in line <n> of <name>: <cleaned text>\n"
// on standard output.  Returns the number of refused lines.
int read_port_list(FILE *in, const char *name, const std::function<void(int port)> &set);

}  // namespace vr::port

#endif  // VR_PORT_LIST_H
