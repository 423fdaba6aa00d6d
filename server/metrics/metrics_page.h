// The metrics page: "GET /__METRICS" answers in the Prometheus text exposition format 0.0.4
// ("Content-Type: text/plain; version=0.0.4"), so that a Prometheus server, or anything that reads
// its format, can scrape the box with no glue.
//
// The page holds, each family with its HELP and TYPE lines:
//   counters   ozni_requests_total{method}, ozni_hits_total, ozni_login_failures_total,
//              ozni_cvp_requests_total{method,transport} (transport tcp, door or udp),
//              ozni_datagrams_received_total, ozni_sent_bytes_total, ozni_uploads_total and, in
//              the build with mail, ozni_mails_total{result} (the build without mail has no such
//              family);
//   gauges     ozni_uptime_seconds, ozni_variable_store_used_bytes,
//              ozni_variable_store_size_bytes, ozni_variables, ozni_watch_channels{kind} (kind
//              stream, datagram or event_stream), ozni_watches, ozni_local_programs,
//              ozni_cgi_slots_busy;
//   and        ozni_variable{name="NAME"} VALUE for every variable whose value is a number, ON
//              (1) or OFF (0); other values are left out, and so is a variable whose name is not
//              UTF-8 text, which no label may hold.
// Counters are shown with every label value they can have, zeros too, so that a series exists
// from the first scrape on.
//
// The page is built in the request's buffer as it goes out, a buffer at a time through the send
// buffer, with nothing allocated and nothing held between requests; its length is not announced,
// the close ends it. The pass does not yield while the page is built, so the store holds still
// under it. Lines end in LF alone; label values escape "\" as "\\", the double quote as "\"" and
// LF as "\n".
#pragma once
#include <cstddef>

#include "server/http/request.h"

constexpr const char* METRICS_PATH = "/__METRICS";
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4";

// The GET handler's step for the metrics page: true when the path (normalised and access checked
// by then; a query is ignored) names the page, which was then answered. A HEAD gets the header
// alone; a datagram gets nothing (a page of many datagrams would amplify towards a forged sender).
bool ServeMetricsPage(HttpRequest* req);

// The text a label value shows for `value`, escaped, in out[size]: false (out empty) when the
// value is not UTF-8 text or its escaped form does not fit.
bool MetricsLabelValue(const char* value, char* out, size_t size);
// The sample value a variable's value gives: the text itself when it is a decimal number that a
// 64-bit float holds (an optional sign, digits with an optional fraction, an optional exponent),
// "1" for ON and "0" for OFF; nullptr for any other value, which the page leaves out.
const char* MetricsSampleValue(const char* value);
