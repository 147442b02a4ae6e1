/*
 * Keeps the current caller in a thread-local pointer that each scope sets to its own copy and
 * restores to the enclosing one when it ends, so scopes nest like a stack. Opening or closing a
 * scope clears the admitted flag, so admitNextLine holds only until takeAdmitted or the next scope
 * change. Suspended hides the caller and later restores it.
 */
#include "CallerScope.h"

namespace {

thread_local const CallerScope::Caller* t_current = nullptr;
// Set by admitNextLine; every scope starts and ends without it.
thread_local bool t_admitted = false;

} // namespace

CallerScope::CallerScope(Caller caller)
    : m_caller(std::move(caller))
    , m_outer(t_current)
{
    t_current = &*m_caller;
    t_admitted = false;
}

CallerScope::CallerScope(const std::optional<Caller>& caller)
    : m_caller(caller)
    , m_outer(t_current)
{
    // An empty optional still opens a scope, with no caller: it hides any outer caller until it
    // ends.
    t_current = m_caller ? &*m_caller : nullptr;
    t_admitted = false;
}

CallerScope::~CallerScope()
{
    t_current = m_outer;
    t_admitted = false;
}

const CallerScope::Caller* CallerScope::current()
{
    return t_current;
}

const QString* CallerScope::stranger()
{
    return t_current && t_current->stranger ? &t_current->address : nullptr;
}

std::optional<CallerScope::Caller> CallerScope::captured()
{
    return t_current ? std::optional<Caller>(*t_current) : std::nullopt;
}

void CallerScope::admitNextLine()
{
    t_admitted = true;
}

bool CallerScope::takeAdmitted()
{
    const bool admitted = t_admitted;
    t_admitted = false;
    return admitted;
}

CallerScope::Suspended::Suspended()
    : m_outer(t_current)
{
    t_current = nullptr;
}

CallerScope::Suspended::~Suspended()
{
    t_current = m_outer;
}
