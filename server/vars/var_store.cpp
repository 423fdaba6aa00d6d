// The variable store over the buffer that start-up hands over.
#include "server/vars/var_store.h"
#include <cstring>
#include "platform/irq/interrupts.h"
#include "server/vars/kept_variables.h"
#include "server/vars/watch_hooks.h"

namespace {

// The store's whole state: the buffer start-up owns and the part of it the store may use.
struct VarStore {
    char* buffer;    // VarBuffer; nullptr until start-up gives one
    uint16_t size;   // bytes the store may use, the end-of-list NUL included
    uint16_t used;   // offset of the end-of-list NUL: the bytes of the entries before it
    // An entry was created with "=" in its name since the buffer was given. Until then every
    // entry's name is the text before its first "=", so names are distinct and a name looked up
    // matches at most one entry.
    bool equalsInNames;
};

VarStore Store;

// The lock: a store operation never observes another one half done.
void Lock() { DisableInterrupts(); }
void Unlock() { EnableInterrupts(); }

// The end-of-list NUL.
char* EndOfList() { return Store.buffer + Store.used; }

// Where a byte of the buffer lies in it.
uint16_t OffsetOf(const char* p) { return static_cast<uint16_t>(p - Store.buffer); }

// The names last looked up and where their entries lie, or that there is none, so that a page that
// shows the same variables on every request, or a client that polls one, finds each at one look
// instead of walking the entries before it. A create or a delete forgets them all; a set carries
// them along with the entries it moves (FollowMove). Names of 1 to VAR_NAME_MAX characters are
// remembered; a new one takes the slots in turn.
constexpr int REMEMBERED_NAMES = 8;
constexpr uint16_t NO_ENTRY = 0xFFFF;
struct RememberedName {
    uint8_t length;       // of the name; 0: a free slot
    uint16_t offset;      // of its entry in the buffer, or NO_ENTRY
    char name[VAR_NAME_MAX];   // not terminated
};
RememberedName Remembered[REMEMBERED_NAMES];
int NextRemembered;

void ForgetNames() {
    for (RememberedName& r : Remembered) r.length = 0;
}

// The name is remembered with its entry (nullptr: none) in the next slot in turn.
void Remember(const char* name, size_t n, const char* entry) {
    RememberedName& r = Remembered[NextRemembered];
    NextRemembered = (NextRemembered + 1) % REMEMBERED_NAMES;
    r.length = static_cast<uint8_t>(n);
    r.offset = entry == nullptr ? NO_ENTRY : OffsetOf(entry);
    memcpy(r.name, name, n);
}

// A set of the name moved its entry from `from` (`size` bytes) to `to` at the end of the list, with
// a new value: the entries behind it moved down by its size. While every name matches at most one
// entry, what is remembered follows them: the name set is found at `to`, a name found behind the
// entry is found `size` bytes lower, one found before it stays, one without an entry still has
// none. Only a name holding "=", which may match the new value where it did not match the old or
// the other way round, and any other name of the entry are forgotten.
void FollowMove(const char* name, size_t n, uint16_t from, size_t size, uint16_t to) {
    if (Store.equalsInNames) {
        ForgetNames();
        return;
    }
    for (RememberedName& r : Remembered) {
        if (r.length == 0) continue;
        if (memchr(r.name, '=', r.length) != nullptr)
            r.length = 0;
        else if (r.offset == from && r.length == n && memcmp(r.name, name, n) == 0)
            r.offset = to;
        else if (r.offset == from)
            r.length = 0;
        else if (r.offset != NO_ENTRY && r.offset > from)
            r.offset = static_cast<uint16_t>(r.offset - size);
    }
}

// The first entry whose first n bytes are the name followed by "=", or nullptr; so "AB" does not
// match the entry of "ABC".
// An entry is compared with the name only when an "=" stands where the name would end, which
// rules out at one look nearly every entry of another name's length. Both reads stay before the
// end-of-list NUL; one may run into the next entry, where the NUL that ends this one differs from
// every byte of the name.
char* WalkFor(const char* name, size_t n) {
    char* end = EndOfList();
    for (char* p = Store.buffer; p < end; p += strlen(p) + 1) {
        if (n < static_cast<size_t>(end - p) && p[n] == '=' && memcmp(p, name, n) == 0) return p;
    }
    return nullptr;
}

// The entry of the name as WalkFor finds it, from what is remembered when it can be.
char* StoreFind(const char* name) {
    if (Store.buffer == nullptr) return nullptr;
    size_t n = strlen(name);
    if (n == 0 || n > static_cast<size_t>(VAR_NAME_MAX)) return WalkFor(name, n);
    // Names of one family share their beginnings ("LIFT_...", "CVP_INP0", "CVP_INP1"): the last
    // character tells most of them apart at one look.
    for (const RememberedName& r : Remembered) {
        if (r.length == n && r.name[n - 1] == name[n - 1] && memcmp(r.name, name, n) == 0)
            return r.offset == NO_ENTRY ? nullptr : Store.buffer + r.offset;
    }
    char* entry = WalkFor(name, n);
    Remember(name, n, entry);
    return entry;
}

// Closes the gap of the named entry: the entries behind it move down, the end-of-list NUL
// follows them. False when there is no such entry.
bool StoreRemove(const char* name) {
    char* entry = StoreFind(name);
    if (entry == nullptr) return false;
    size_t entrySize = strlen(entry) + 1;
    char* next = entry + entrySize;
    char* end = EndOfList();
    memmove(entry, next, static_cast<size_t>(end - next));
    entry[end - next] = '\0';
    Store.used = static_cast<uint16_t>(Store.used - entrySize);
    ForgetNames();
    return true;
}

// Writes name=value at the end-of-list position `end` and the end-of-list NUL behind it; the
// caller has made sure that they fit.
void PutEntry(char* end, const char* name, size_t n, const char* value, size_t v) {
    memcpy(end, name, n);
    end[n] = '=';
    memcpy(end + n + 1, value, v);
    end[n + 1 + v] = '\0';
    end[n + v + 2] = '\0';
}

// Writes name=value behind the last entry, if it and the end-of-list NUL behind it fit:
// u + n + v + 3 <= size. False (nothing changed) otherwise.
bool StoreAppend(const char* name, const char* value) {
    if (Store.buffer == nullptr) return false;
    size_t n = strlen(name);
    size_t v = strlen(value);
    if (Store.used + n + v + 3 > Store.size) return false;
    PutEntry(EndOfList(), name, n, value, v);
    Store.used = static_cast<uint16_t>(Store.used + n + v + 2);
    ForgetNames();
    return true;
}

}  // namespace

void StoreSetBuffer(char* buffer, uint16_t size) {
    Lock();
    Store.buffer = size > 0 ? buffer : nullptr;
    Store.size = Store.buffer != nullptr ? size : 0;
    Store.used = 0;
    Store.equalsInNames = false;
    ForgetNames();
    if (Store.buffer != nullptr) Store.buffer[0] = '\0';
    Unlock();
    KeptVariablesRestore(Store.buffer != nullptr);   // the kept variables come first
}

int16_t StoreCreate(const char* name, const char* value) {
    // The length is tested before the space.
    if (strlen(name) > static_cast<size_t>(VAR_NAME_MAX)) return CVP_NAME_TOO_LONG;
    if (strchr(name, ' ') != nullptr) return CVP_BAD_NAME;
    // An existing name keeps its value.
    Lock();
    if (StoreFind(name) != nullptr) {
        Unlock();
        return CVP_EXISTS;
    }
    // A new variable goes to the end of the list, if there is room for it.
    bool appended = StoreAppend(name, value);
    if (appended && strchr(name, '=') != nullptr) Store.equalsInNames = true;
    Unlock();
    if (!appended) return CVP_NO_ROOM;
    KeptVariableChanged(name);
    // Pages that watched the name while it was gone, and those that follow every variable, hear
    // of it.
    WatchesCreated(name);
    return CVP_OK;
}

int16_t StoreDelete(const char* name) {
    Lock();
    bool removed = StoreRemove(name);
    Unlock();
    if (!removed) return CVP_NOT_FOUND;
    KeptVariableChanged(name);
    // Its watches of stream and datagram channels go silently; pages hear of the delete.
    WatchesDeleted(name);
    return CVP_OK;
}

// Copies the value after the entry's first "="; cut to capacity - 1 characters when allowed.
static int16_t GetValue(const char* name, char* dest, uint16_t capacity, bool cutAllowed) {
    Lock();
    const char* entry = StoreFind(name);
    if (entry == nullptr) {
        Unlock();
        return CVP_NOT_FOUND;
    }
    // A name holding "=" still finds its value after the entry's first "=".
    const char* value = strchr(entry, '=') + 1;
    // A buffer of 129 bytes receives values of at most 127 characters.
    size_t v = strlen(value);
    int16_t result = CVP_OK;
    if (capacity == 0 || v + 1 >= capacity) {
        if (!cutAllowed || capacity == 0) {
            Unlock();
            return CVP_TOO_LONG;
        }
        v = capacity - 1u;
        result = 1;
    }
    memcpy(dest, value, v);
    dest[v] = '\0';
    Unlock();
    return result;
}

int16_t StoreGet(const char* name, char* dest, uint16_t capacity) {
    return GetValue(name, dest, capacity, false);
}

int16_t StoreGetCut(const char* name, char* dest, uint16_t capacity) {
    return GetValue(name, dest, capacity, true);
}

int16_t StoreSet(const char* name, const char* value) {
    Lock();
    char* entry = StoreFind(name);
    if (entry == nullptr) {
        Unlock();
        return CVP_NOT_FOUND;
    }
    // One change per watched variable is in flight (the same look as StoreIsBusy's, which also
    // tells whether anyone is to hear of the set below).
    NameWatches watches = WatchesOfName(name);
    if (watches.pending) {
        Unlock();
        return CVP_BUSY;
    }
    // Room as if the old entry were gone already; else the old value stays.
    char* end = EndOfList();
    size_t oldSize = strlen(entry) + 1;
    size_t n = strlen(name);
    size_t v = strlen(value);
    size_t others = Store.used - oldSize;
    if (others + n + v + 3 > Store.size) {
        Unlock();
        return CVP_NO_ROOM;
    }
    // The variable moves to the end of the list: the entries behind it close its gap and it
    // follows them.
    char* next = entry + oldSize;
    char* moved = end - oldSize;
    memmove(entry, next, static_cast<size_t>(end - next));
    PutEntry(moved, name, n, value, v);
    Store.used = static_cast<uint16_t>(others + n + v + 2);
    FollowMove(name, n, OffsetOf(entry), oldSize, OffsetOf(moved));
    Unlock();
    KeptVariableChanged(name);
    // Every watcher hears of the set, even of an unchanged value. The look for watches was made
    // under the lock with the value stored since, so a name without watches then has no one to
    // tell now: a watch that came after it came after the value.
    if (watches.watched) WatchesMarkChanged(name);
    return CVP_OK;
}

const char* StoreEntryAt(int16_t index) {
    if (index < 0) return nullptr;
    Lock();
    const char* result = nullptr;
    if (Store.buffer != nullptr) {
        const char* p = Store.buffer;
        for (int16_t i = 0; i < index && *p != '\0'; i++) p += strlen(p) + 1;
        if (*p != '\0') result = p;
    }
    Unlock();
    return result;
}

bool StoreIsBusy(const char* name) { return WatchesPending(name); }
