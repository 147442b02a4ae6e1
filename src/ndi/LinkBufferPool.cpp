/*
 * Hands out the buffers that link messages are read into and written from, pooling only those of
 * kPoolFrom bytes or more. acquire looks for a free buffer that fits and otherwise allocates. A
 * pooled buffer's deleter passes it to recycle, which keeps it while the free list has room. Both
 * take the free list through a hand-off lock, so a stalled holder costs a fresh allocation or a
 * freed buffer, never a wait.
 */
#include "LinkBufferPool.h"

#include <algorithm>

std::shared_ptr<LinkBufferPool> LinkBufferPool::create(size_t maxFree)
{
    return std::shared_ptr<LinkBufferPool>(new LinkBufferPool(maxFree));
}

LinkBufferPtr LinkBufferPool::acquire(size_t size)
{
    std::unique_ptr<LinkBuffer> buffer;
    if (size >= kPoolFrom) {
        // A buffer up to twice the size serves; a much larger one would pin
        // memory a smaller stream no longer needs.
        const auto fits = [size](const std::unique_ptr<LinkBuffer>& b) {
            // Example: a 3 MiB request takes a free 5 MiB buffer (5 / 2 = 2.5 ≤ 3) but not a 7 MiB
            // one (3.5 > 3).
            return b->capacity() >= size && b->capacity() / 2 <= size;
        };
        const HandOffLock lock(m_mutex);
        if (lock) {
            const auto it = std::find_if(m_free.begin(), m_free.end(), fits);
            if (it != m_free.end()) {
                buffer = std::move(*it);
                m_free.erase(it);
            }
        }
    }
    if (!buffer)
        buffer = std::make_unique<LinkBuffer>(size);
    buffer->setSize(size);
    if (size < kPoolFrom)
        return LinkBufferPtr(buffer.release());
    std::weak_ptr<LinkBufferPool> pool = weak_from_this();
    return LinkBufferPtr(buffer.release(), [pool](LinkBuffer* b) {
        // The deleter holds the pool only weakly, so a buffer released after the pool is gone is
        // simply deleted.
        if (auto p = pool.lock())
            p->recycle(b);
        else
            delete b;
    });
}

size_t LinkBufferPool::freeCount() const
{
    std::lock_guard<HandOffMutex> lock(m_mutex);
    return m_free.size();
}

void LinkBufferPool::recycle(LinkBuffer* buffer)
{
    std::unique_ptr<LinkBuffer> owned(buffer);
    const HandOffLock lock(m_mutex);
    if (lock && m_free.size() < m_maxFree)
        m_free.push_back(std::move(owned));
}
