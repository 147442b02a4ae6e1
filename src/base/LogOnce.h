#pragma once
// logOnce: the category of one-off lines, which the logger writes whole.
//
// Every other line meets the bound of its place in the code (RepeatedLog),
// unless a logged-in caller's request writes it. A line that comes once in
// a run (a step of start-up or shutdown, a thread left behind) or that its
// writer limits already (the limiter's own summaries) goes in this category
// so that no flood elsewhere can hold it back:
//     qCInfo(logOnce) << "shutdown complete .";
// Never for a line a caller can make the process repeat.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(logOnce)
