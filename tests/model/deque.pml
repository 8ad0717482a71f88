/*
 * Model of the work-stealing deque (WorkDeque in
 * src/concurrent/algorithms/workdeque_p.h, invariants D1 to D4): one owner
 * that pushes and pops at the bottom, THIEVES thieves that steal at the top.
 *
 * Owner: pushes ITEMS items, each push followed (as spin chooses) by pops or
 * not, and at the end pops until the deque is empty. A push stores the slot
 * and then bottom. A pop stores bottom - 1, loads top, and when it finds
 * the last entry swaps top for it and restores bottom.
 * Thief: up to STEALS attempts, each: load top, load bottom, read the slot
 * of top, swap top from the value loaded to one more.
 *
 * Spin's interleavings are sequentially consistent, which is what the
 * deque's seq_cst store and load pairs (D4) give for the accesses that
 * matter. The weaker orders those pairs replace are modelled in the broken
 * variants: a store buffer that holds the owner's store of bottom while the
 * owner loads top (x86 allows exactly that reordering without the
 * sequential consistency), or a thief whose loads of top and bottom are
 * swapped (what a weaker processor may do without it). The release of a
 * push and the acquire of a steal only make the slot's content visible;
 * the model's slots are plain variables read after the ordered accesses.
 * The capacity is at least ITEMS, so that no growth is needed (the array's
 * growth copies the entries before it publishes the new array, and D2
 * keeps the old one unchanged).
 *
 * Properties: no item is taken twice (assertions at every take), and at the
 * end every item pushed was taken exactly once (the checker).
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_POP_STORE_BUFFERED  the pop's store of bottom may stay in a store
 *                              buffer while it loads top;
 *   BROKEN_STEAL_LOADS_SWAPPED a thief loads bottom before top;
 *   BROKEN_POP_NO_SWAP         the pop takes the last entry without the swap
 *                              of top;
 *   BROKEN_STEAL_NO_SWAP       a thief advances top with a plain store.
 */

#ifndef THIEVES
#define THIEVES 2
#endif
#ifndef ITEMS
#define ITEMS 3
#endif
#ifndef STEALS
#define STEALS 2
#endif
#define CAP 4

byte top = 0;
byte bottom = 0;
byte slot[CAP];
byte taken[ITEMS + 1];
byte done = 0;

/* The owner's store of bottom when it is buffered (broken variant only). */
bool buffered = false;
byte bufferedBottom = 0;

inline take(item)
{
    assert(item >= 1 && item <= ITEMS);
    assert(taken[item] == 0);
    taken[item] = 1
}

proctype Owner()
{
    byte next = 1;
    byte b;
    byte t;
    byte item;
    bool draining = false;
    do
    :: next <= ITEMS && !buffered ->
        /* push */
        slot[bottom % CAP] = next;
        bottom = bottom + 1;
        next = next + 1
    :: next > ITEMS && !draining && !buffered -> draining = true
    :: !buffered && ((next > 1 && !draining) || (draining && bottom > top)) ->
        /* pop */
        b = bottom - 1;
#ifdef BROKEN_POP_STORE_BUFFERED
        bufferedBottom = b;
        buffered = true;
#else
        bottom = b;
#endif
        t = top;
        if
        :: t > b ->
            atomic { buffered = false; bottom = b + 1 }
        :: t <= b ->
            item = slot[b % CAP];
            if
            :: t == b ->
#ifdef BROKEN_POP_NO_SWAP
                top = t + 1;
                take(item);
#else
                atomic {
                    if
                    :: top == t -> top = t + 1; take(item)
                    :: else -> skip
                    fi
                }
#endif
                atomic { buffered = false; bottom = b + 1 }
            :: t < b ->
                /* The store may still be buffered: it reaches memory later. */
                take(item)
            fi
        fi
    :: draining && bottom <= top && !buffered -> break
    od;
    done++
}

/* The store buffer drains at any time, in order. */
proctype Flusher()
{
    do
    :: atomic { buffered -> bottom = bufferedBottom; buffered = false }
    :: done >= THIEVES + 1 && !buffered -> break
    od
}

proctype Thief()
{
    byte attempts = 0;
    byte t;
    byte b;
    byte item;
    do
    :: attempts < STEALS ->
        attempts++;
#ifdef BROKEN_STEAL_LOADS_SWAPPED
        b = bottom;
        t = top;
#else
        t = top;
        b = bottom;
#endif
        if
        :: t < b ->
            item = slot[t % CAP];
#ifdef BROKEN_STEAL_NO_SWAP
            if
            :: top == t -> top = t + 1; take(item)
            :: else -> skip
            fi
#else
            atomic {
                if
                :: top == t -> top = t + 1; take(item)
                :: else -> skip
                fi
            }
#endif
        :: else -> skip
        fi
    :: attempts == STEALS -> break
    od;
    done++
}

proctype Checker()
{
    byte i = 1;
    (done == THIEVES + 1);
    do
    :: i <= ITEMS -> assert(taken[i] == 1); i++
    :: i > ITEMS -> break
    od;
    done++
}

init {
    byte i;
    atomic {
        run Owner();
        run Flusher();
        for (i : 1 .. THIEVES) {
            run Thief()
        }
        run Checker()
    }
}
