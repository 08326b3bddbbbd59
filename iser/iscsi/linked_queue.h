// The singly linked queue shape the library's queues share (PDU queues, CHAP pairs): a
// record with head, tail and count over items linked through `next`. The caller holds
// the queue's lock.
#pragma once

namespace iscsi_queue {

template <typename Queue, typename Item>
void append(Queue* queue, Item* item)
{
    item->next = nullptr;
    if (queue->tail != nullptr)
        queue->tail->next = item;
    else
        queue->head = item;
    queue->tail = item;
    queue->count++;
}

// Takes `item` out of the queue; false when it is not in it.
template <typename Queue, typename Item>
bool unlink(Queue* queue, Item* item)
{
    Item* prev = nullptr;
    for (Item* p = queue->head; p != nullptr; prev = p, p = p->next) {
        if (p != item)
            continue;
        if (prev != nullptr)
            prev->next = p->next;
        else
            queue->head = p->next;
        if (queue->tail == p)
            queue->tail = prev;
        queue->count--;
        p->next = nullptr;
        return true;
    }
    return false;
}

}  // namespace iscsi_queue
