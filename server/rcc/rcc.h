// The Remote Control Centre: the file manager and settings page served as the CGI "/cgi-bin/rcc".
//
// A browser lists the drives and directories, downloads, uploads, renames and deletes files, makes
// and removes directories, sets the date and time and restarts the machine. Start-up registers
// RccCallback under RCC_NAME; the registry calls it with the decoded query of a GET, or with the
// argument text of an upload form that POST built. The handler writes the whole page itself on
// the slot's connection and finishes the slot; only a download leaves the reply to the registry.
// All wording of the pages, apart from their fixed HTML, comes from LocalStrings.
//
// Every file the pages touch goes through the DOS services, so no request reaches a host file
// outside the mapped drives.
#pragma once
#include <cstdint>

constexpr const char* RCC_NAME = "/cgi-bin/rcc";
constexpr int RCC_QUERY_MAX = 158;       // longer queries get the page of text 16
constexpr int RCC_PAGE_SIZE = 1024;      // RccPageBuffer: page bytes waiting to be sent

// The registry's handler for RCC_NAME.
void RccCallback(const char* query);

// Helpers the pages are built from (also used by tests).
// Cuts a path to its directory in place: "C:\DIR\FILE" gives "C:\DIR", "C:\DIR" gives "C:\", a
// path without a backslash gives ".".
void ParentDir(char* path);
// The full form of a path by the DOS true-name service, into a 64-byte buffer; false when the
// path is invalid, names no drive, or its full form does not fit 63 characters.
bool CanonicalPath(const char* path, char* out);
// n in decimal with "," every three digits from the right; out holds at least 27 bytes. Host
// disks have more free bytes than 32 bits count, so the number has 64.
void FormatThousands(uint64_t n, char* out);
// Drive numbers: 1 = A:, 2 = B:, ...
bool DriveExists(int drive);
// Byte copy of a file through IoBuffer: 0, or -1 (the target deleted again) when an open, a read
// or a write failed.
int CopyFile(const char* source, const char* target);

// ---- Test interface -------------------------------------------------------------------------
// Bytes the last page put on its connection (the header included); 0 for a download.
uint32_t RccPageBytesSent();
