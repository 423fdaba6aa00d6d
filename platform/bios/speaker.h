// The PC speaker (timer channel 2 through port 61h) and the C runtime's millisecond wait.
//
// On a Linux virtual console the host sounds the real tone (the console's KIOCSOUND); on any other
// terminal, or without one, the speaker is silent. OZNI_SPEAKER_LOG=<file> appends one line per
// change of the speaker to that file, "tone <hertz>" or "off", so that tests can hear it.
#pragma once
#include <cstdint>

// Starts a tone at `hertz` (0 is a tone of frequency 0: the speaker stays silent but the change is
// logged as "tone 0"); a tone already sounding at that frequency is no change.
void SpeakerTone(uint16_t hertz);
// Stops the tone; when none is sounding this is no change.
void SpeakerOff();

// Waits `ms` milliseconds of the emulated clock (OZNI_CLOCK_RATE makes it shorter in host time),
// to the next tick at or after that time. Keys and signals do not end it; nothing spins. A test's
// manual clock is advanced tick by tick in auto-advance mode and otherwise must be moved by the test.
void BiosDelay(uint16_t ms);
