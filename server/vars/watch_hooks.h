// What the variable store tells the watches, and all it knows of them: a set marks the name's
// watches changed, a set is refused while one of them holds a change not yet delivered, and a
// create and a delete are told too. A delete frees the name's watches of stream and datagram
// channels, whose watchers are not told; an event stream keeps its watch and tells its page that
// the variable has gone, and of the variable when the name is created again. A stream of every
// variable hears of every set, create and delete.
#pragma once

void WatchesCreated(const char* name);
void WatchesDeleted(const char* name);
void WatchesMarkChanged(const char* name);
bool WatchesPending(const char* name);

// What a set of a name is to tell, in one look for the set: anyone at all (a watch of the name,
// or a stream of every variable), and (as WatchesPending tells) a watch with a change not yet
// delivered.
struct NameWatches {
    bool watched;
    bool pending;
};
NameWatches WatchesOfName(const char* name);
