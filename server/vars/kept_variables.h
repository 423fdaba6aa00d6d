// Kept variables: the variables that the persist setting names, kept across a restart in the text
// file persist_file (default C:\VARS.DAT). Off while persist is empty.
//
// The file holds one variable a line, NAME=VALUE, escaped as the CVP methods escape a value: bytes
// below 20h and from 80h as %XX, "%" as %%, every other byte as it is ("=" included: a line's first
// "=" ends its name); a name's leading "#" is %23, because "#" begins a comment line. The last line,
// "#CHECK XXXXXXXX", is the CRC-32 of every byte before it, read with LF line ends (the file is
// written with CR LF): a file cut short or changed anywhere fails it and is not read.
//
// A save writes the whole file as NAME.NEW, deletes NAME.OLD, renames the file in place to
// NAME.OLD and NAME.NEW to the file (DOS's rename never replaces a file, so the steps leave the
// new snapshot, the current one or both complete at every instant). Start-up reads the first of
// NAME.NEW, the file and NAME.OLD that passes its check: a .NEW that passes is a save that was cut
// off after its write, and is put in place first. A failed step is reported once on the console
// and tried again a second later from where it stopped; the server goes on.
#pragma once
#include <cstddef>
#include <cstdint>

// The store's buffer was given (true: the kept variables are created in it from the file, before
// anything else can use the store) or taken away (false: nothing is kept until the next).
void KeptVariablesRestore(bool storeReady);
// The store's change hook: a create, set or delete of `name`. Marks a save due when persist names
// it; writes nothing, so a request's reply never waits for the file.
void KeptVariableChanged(const char* name);
// The server pass: a due save, at most one a second (`now`: at once, as before a restart).
void KeptVariablesPass(bool now);
// A due save at once: the end of a run, before the store goes.
void KeptVariablesFlush();
// True when persist names the variable: exactly, or by a prefix written with a trailing "*". A name
// holding "=" counts by its part before the first "=", as the store reads its entry back.
bool KeptName(const char* name);

// ---- Test interface -------------------------------------------------------------------------
// Forgets everything in memory (a fresh program start); the files stay.
void KeptVariablesReset();
// The check of `n` bytes of text with LF line ends, as the file's last line gives it.
uint32_t KeptTextSum(const char* text, size_t n);
// True while a save is due or under way.
bool KeptSavePending();
