// The metrics page: with FERRYGATE_METRICS_PORT set, an HTTP listener on
// 127.0.0.1 that answers GET /metrics with every registration's counts in
// the text exposition format, then closes the connection.  It is served by
// the control loop, through its poller, never waiting on a client.
#pragma once

#include "control.h"

// Reports of the metrics sockets carry tags with this bit.
const uint32_t METRICS_TAG = 0x80000000u;
// A request is read within this time, in at most this many bytes.
const uint32_t METRICS_REQUEST_MS = 5000;
const size_t METRICS_REQUEST_MAX = 8192;

// Open the listener when the setting asks for one (a failure is reported in
// a box, and the program goes on without it).
void OpenMetricsListener(NetPoller hPoller);
void CloseMetrics(NetPoller hPoller);
// Whether a report is the metrics listener's or one of its connections'.
bool IsMetricsReport(const NetReady *lpReady);
// Serve one report of the metrics sockets.
void ServeMetricsReport(NetPoller hPoller, const NetReady *lpReady, TimePoint tpNow);
// Close the connections whose time is up; the earliest deadline left, or
// tpLimit when that is earlier.
TimePoint ExpireMetricsConnections(NetPoller hPoller, TimePoint tpNow, TimePoint tpLimit);
