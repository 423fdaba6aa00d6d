// What the variable store tells the watches, and all it knows of them: a delete frees the name's
// watch entries, a set marks them changed, and a set is refused while one of them holds a change
// not yet delivered.
#pragma once

void WatchesForget(const char* name);
void WatchesMarkChanged(const char* name);
bool WatchesPending(const char* name);

// What the watches of a name hold, in one look for a set: any watch at all, and (as
// WatchesPending tells) one with a change not yet delivered.
struct NameWatches {
    bool watched;
    bool pending;
};
NameWatches WatchesOfName(const char* name);
