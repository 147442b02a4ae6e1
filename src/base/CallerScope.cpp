#include "CallerScope.h"

namespace {

thread_local const CallerScope::Caller* t_current = nullptr;

} // namespace

CallerScope::CallerScope(Caller caller)
    : m_caller(std::move(caller))
    , m_outer(t_current)
{
    t_current = &*m_caller;
}

CallerScope::CallerScope(const std::optional<Caller>& caller)
    : m_caller(caller)
    , m_outer(t_current)
{
    t_current = m_caller ? &*m_caller : nullptr;
}

CallerScope::~CallerScope()
{
    t_current = m_outer;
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

CallerScope::Suspended::Suspended()
    : m_outer(t_current)
{
    t_current = nullptr;
}

CallerScope::Suspended::~Suspended()
{
    t_current = m_outer;
}
