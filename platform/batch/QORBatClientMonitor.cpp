// Placeholder until the batch platform lands.
#include "QORBatClientMonitor.h"

#include <cstring>

namespace {
QORBatClientMonitor* g_monitor = nullptr;
}

QORBatClientMonitorWNZ::~QORBatClientMonitorWNZ() = default;
QORBatClientMonitor::~QORBatClientMonitor() = default;
QORBatClientMonitorWNZ* QORBatClientMonitorWNZ::GetTheClientMonitorWNZ() { return g_monitor; }
QORBatClientMonitor* QORBatClientMonitor::GetTheClientMonitor() { return g_monitor; }
void QORBatClientMonitor::SetTheClientMonitor(QORBatClientMonitor* monitor) { g_monitor = monitor; }
