// What the registrations have done: the "c" command's lines and the
// metrics page, both from the same sums.
#pragma once

#include <string>

#include "../registrations/registration.h"

// "tcp", "udp", or the protocol number as the add gave it.
std::string DescribeProtocol(uint32_t dwType);
// One registration's counts as the words of a "c" line:
// "port=8080 protocol=tcp status=active open=1 connections=3 ...".
std::string FormatStatsWords(const Registration *lpReg);
// Every registration's counts as metrics in the text exposition format.
std::string FormatMetricsPage();
