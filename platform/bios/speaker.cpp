// The speaker over the Linux console, its log, and the millisecond wait on the emulated clock.
#include "platform/bios/speaker.h"
#include "platform/bios/bios_clock.h"

#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long TIMER_HERTZ = 1193180;   // the timer chip's input clock: the tone's divisor is counted in it

// The speaker: whether a console that sounds tones was looked for and found, and what sounds now.
struct SpeakerState {
    bool probed;
    int consoleFd;    // a descriptor of a virtual console, or -1: silence
    bool sounding;
    uint16_t hertz;
};

SpeakerState g_speaker = {false, -1, false, 0};

// The first of standard output, error and input that is a virtual console (KDGKBTYPE answers only
// on one), or -1.
int FindConsole() {
    const int candidates[] = {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO};
    for (int fd : candidates) {
        char type = 0;
        if (isatty(fd) && ioctl(fd, KDGKBTYPE, &type) == 0) return fd;
    }
    return -1;
}

void Sound(long divisor) {
    if (!g_speaker.probed) {
        g_speaker.consoleFd = FindConsole();
        g_speaker.probed = true;
    }
    if (g_speaker.consoleFd >= 0) ioctl(g_speaker.consoleFd, KIOCSOUND, divisor);
}

void Log(const char* line) {
    const char* path = getenv("OZNI_SPEAKER_LOG");
    if (path == nullptr || *path == '\0') return;
    FILE* f = fopen(path, "a");
    if (f == nullptr) return;
    fputs(line, f);
    fclose(f);
}

}  // namespace

void SpeakerTone(uint16_t hertz) {
    if (g_speaker.sounding && g_speaker.hertz == hertz) return;
    g_speaker.sounding = true;
    g_speaker.hertz = hertz;
    // A divisor of 0 is silence on the console, as frequency 0 is on the machine's timer.
    Sound(hertz == 0 ? 0 : TIMER_HERTZ / hertz);
    char line[24];
    snprintf(line, sizeof line, "tone %u\n", static_cast<unsigned>(hertz));
    Log(line);
}

void SpeakerOff() {
    if (!g_speaker.sounding) return;
    g_speaker.sounding = false;
    Sound(0);
    Log("off\n");
}

void BiosDelay(uint16_t ms) {
    uint64_t end = ClockMonotonicMs() + ms;
    while (ClockMonotonicMs() < end) {
        // A test's manual clock moves only when told; otherwise sleep to the next tick.
        if (ClockAutoAdvance()) {
            ClockAdvanceTicks(1);
        } else {
            poll(nullptr, 0, ClockMsToNextTick());
        }
    }
}
