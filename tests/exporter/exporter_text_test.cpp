// The exporter's two texts: the HTTP request heads it reads (and the status
// each gets), and the exposition it writes (names, escaping, grouping).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "card_metrics.h"
#include "exposition.h"
#include "http_request.h"

namespace {

using vr::exporter::Exposition;
using vr::exporter::MetricType;

// One row of the table below: the raw bytes of a request head and what must come back for them.
// Rows expected to fail with 400 or 505 leave path empty.
struct HeadCase {
	const char *name;
	std::string head;
	int status;          // what route() answers
	bool metrics;        // whether it is the metrics page
	const char *path;    // the path read, for well-formed requests
};

// GoogleTest finds this overload through the argument's type and prints the short name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const HeadCase &c, std::ostream *os)
{
	*os << c.name;
}

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, GetsItsStatus)
{
	const HeadCase &c = GetParam();
	const vr::exporter::Request r = vr::exporter::parse_request(c.head);
	// Starts true so that a row expecting false passes only if route() writes the flag itself,
	// also when it answers with an error.
	bool metrics = true;
	EXPECT_EQ(vr::exporter::route(r, &metrics), c.status);
	EXPECT_EQ(metrics, c.metrics);
	// Status 0 means the head parsed. Only then is the path compared, and it is expected without
	// its query: /metrics?name[]=x must read as /metrics.
	if (r.status == 0) {
		EXPECT_EQ(r.path, c.path);
	}
}

// The binary row passes its length, 6, because its fourth byte is NUL and a string built from the
// bare literal would stop after three bytes. The lambda turns each row's name into the test's
// suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Exporter, RequestHead, ::testing::Values(
	HeadCase {"scrape", "GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 200, true, "/metrics"},
	HeadCase {"query", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", 200, true, "/metrics"},
	HeadCase {"bare_lf", "GET /metrics HTTP/1.0\n\n", 200, true, "/metrics"},
	HeadCase {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", 200, true, "/metrics"},
	HeadCase {"index", "GET / HTTP/1.1\r\n\r\n", 200, false, "/"},
	HeadCase {"unknown_path", "GET /metricsx HTTP/1.1\r\n\r\n", 404, false, "/metricsx"},
	HeadCase {"post", "POST /metrics HTTP/1.1\r\n\r\n", 405, false, "/metrics"},
	HeadCase {"delete_index", "DELETE / HTTP/1.1\r\n\r\n", 405, false, "/"},
	HeadCase {"http2", "GET /metrics HTTP/2.0\r\n\r\n", 505, false, ""},
	HeadCase {"http09", "GET /metrics\r\n\r\n", 400, false, ""},
	HeadCase {"two_spaces", "GET  /metrics HTTP/1.1\r\n\r\n", 400, false, ""},
	HeadCase {"relative_target", "GET metrics HTTP/1.1\r\n\r\n", 400, false, ""},
	HeadCase {"absolute_url", "GET http://a/metrics HTTP/1.1\r\n\r\n", 400, false, ""},
	HeadCase {"control_char", std::string("GET /me\x01trics HTTP/1.1\r\n\r\n"), 400, false, ""},
	HeadCase {"bad_method", "G(T /metrics HTTP/1.1\r\n\r\n", 400, false, ""},
	HeadCase {"folded_header", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, false, ""},
	HeadCase {"header_without_colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", 400, false, ""},
	HeadCase {"empty_header_name", "GET /metrics HTTP/1.1\r\n: x\r\n\r\n", 400, false, ""},
	HeadCase {"version_letters", "GET /metrics HTTP/a.b\r\n\r\n", 400, false, ""},
	HeadCase {"empty", "", 400, false, ""},
	HeadCase {"binary", std::string("\x16\x03\x01\x00\n\n", 6), 400, false, ""}),
	[](const ::testing::TestParamInfo<HeadCase> &i) { return std::string(i.param.name); });

TEST(RequestHeadEnd, FindsTheEmptyLineThatEndsIt)
{
	struct Case {
		std::string data;
		// Offset just past the empty line, or 0 while the head is incomplete. The request line
		// here is 14 bytes, so CR LF twice ends at 18 and LF twice at 16; with the last LF missing
		// the result is still 0.
		size_t end;
	};
	for (const Case &c : std::vector<Case> {
		     {"GET / HTTP/1.1\r\n\r\nbody", 18},
		     {"GET / HTTP/1.1\n\nbody", 16},
		     {"GET / HTTP/1.1\r\nA: b\r\n", 0},
		     {"GET / HTTP/1.1\r\n\r", 0},
		     {"", 0},
		     {"\n\n", 2},
	     })
		EXPECT_EQ(vr::exporter::head_end(c.data), c.end) << c.data;
}

TEST(ResponseHead, SaysLengthTypeAndClose)
{
	// The comparison is exact, so it also fixes the order of the headers. The 3 must reappear as
	// Content-Length, and a 405 carries an Allow line naming the accepted methods.
	EXPECT_EQ(vr::exporter::response_head(405, "text/plain", 3),
		  "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
		  "Allow: GET, HEAD\r\nConnection: close\r\n\r\n");
}

TEST(MetricNames, FollowTheNamingRules)
{
	struct Case {
		const char *name;
		MetricType type;
		bool ok;
	};
	for (const Case &c : std::vector<Case> {
		     {"virelan_port_sent_packets_total", MetricType::counter, true},
		     {"virelan_port_sent_packets", MetricType::counter, false},  // a counter ends in _total
		     {"virelan_rx_stream_fill_bytes", MetricType::gauge, true},
		     {"ns:virelan_up", MetricType::gauge, true},
		     {"9virelan", MetricType::gauge, false},
		     {"virelan-up", MetricType::gauge, false},
		     {"", MetricType::gauge, false},
	     })
		EXPECT_EQ(vr::exporter::metric_name_ok(c.name, c.type), c.ok) << c.name;
	EXPECT_TRUE(vr::exporter::label_name_ok("card"));
	EXPECT_FALSE(vr::exporter::label_name_ok("__name"));
	// A colon is accepted in a metric name, as in ns:virelan_up above, but not in a label name.
	EXPECT_FALSE(vr::exporter::label_name_ok("a:b"));
	EXPECT_FALSE(vr::exporter::label_name_ok("1a"));
}

// Every family of card registers, as the table declares it: a name and
// labels the rules take, a help text for the first line of a name, and
// label values that are unique within a line.
TEST(RegisterFamilies, FollowTheNamingRules)
{
	std::set<std::string> helped;
	for (size_t f = 0; f < vr::exporter::kRegisterFamilyCount; f++) {
		const vr::exporter::RegisterFamily &rf = vr::exporter::kRegisterFamilies[f];
		SCOPED_TRACE(rf.name);
		EXPECT_TRUE(vr::exporter::metric_name_ok(rf.name, rf.type));
		EXPECT_EQ(std::string(rf.name).rfind("virelan_", 0), 0u);
		// insert reports true only for the first row with a given name, so later rows sharing that
		// name may leave their help empty.
		if (helped.insert(rf.name).second) {
			EXPECT_STRNE(rf.help, "");
		}
		EXPECT_GT(rf.count, 0);
		// Without a label nothing could tell several samples of the row apart, so it must describe
		// exactly one.
		if (rf.label == nullptr) {
			EXPECT_EQ(rf.count, 1);
			continue;
		}
		EXPECT_TRUE(vr::exporter::label_name_ok(rf.label));
		if (rf.fixed_label != nullptr) {
			EXPECT_TRUE(vr::exporter::label_name_ok(rf.fixed_label));
		}
		// A repeated value collapses in the set and leaves it smaller than count. Without a names
		// table the values are the indexes, so a count of 4 gives 0, 1, 2 and 3.
		std::set<std::string> values;
		for (int i = 0; i < rf.count; i++)
			values.insert(rf.names != nullptr ? rf.names[i] : std::to_string(i));
		EXPECT_EQ(values.size(), static_cast<size_t>(rf.count));
	}
}

TEST(ExpositionText, GroupsSamplesByFamilyAndEscapes)
{
	Exposition e;
	// Declaration order decides the order of the output: b_total comes first in the text although
	// a is sampled first. ASSERT stops the test here, since the samples below need their families
	// declared.
	ASSERT_TRUE(e.family("b_total", MetricType::counter, "B's help with \\ and\nline."));
	ASSERT_TRUE(e.family("a", MetricType::gauge, "A."));
	// A family without samples leaves no HELP or TYPE line in the expected text.
	ASSERT_TRUE(e.family("empty", MetricType::gauge, "Never sampled."));
	EXPECT_FALSE(e.family("bad name", MetricType::gauge, ""));
	EXPECT_FALSE(e.family("c", MetricType::counter, ""));
	EXPECT_TRUE(e.sample("a", {{"card", "tov0"}}, 1));
	// The value is the largest 64-bit unsigned number, which a double would round, so every digit
	// must survive. The label value holds a quote, a backslash and a newline, each of which must
	// come out escaped.
	EXPECT_TRUE(e.sample("b_total", {{"card", "x\"y\\z\nw"}, {"port", "0"}}, 18446744073709551615ull));
	EXPECT_TRUE(e.sample("a", {{"card", "tov1"}}, 0));
	EXPECT_TRUE(e.sample("b_total", {}, 7));
	EXPECT_FALSE(e.sample("undeclared", {}, 1));
	// A refused sample must leave no trace: the expected text has only the two accepted lines for
	// a.
	EXPECT_FALSE(e.sample("a", {{"__reserved", "x"}}, 1));
	EXPECT_EQ(e.text(),
		  "# HELP b_total B's help with \\\\ and\\nline.\n"
		  "# TYPE b_total counter\n"
		  "b_total{card=\"x\\\"y\\\\z\\nw\",port=\"0\"} 18446744073709551615\n"
		  "b_total 7\n"
		  "# HELP a A.\n"
		  "# TYPE a gauge\n"
		  "a{card=\"tov0\"} 1\n"
		  "a{card=\"tov1\"} 0\n");
}

}  // namespace
