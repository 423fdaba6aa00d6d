"""A mail relay for the tests: aiosmtpd on 127.0.0.1:PORT. Each message it accepts is stored as
DIR/N.eml (the bytes after the relay removed the dot-stuffing) with its envelope as DIR/N.env
(the sender, then each recipient, one a line). DIR/commands lists what it received: HELO, MAIL,
RCPT and DATA with their arguments, and END when a message was ended with ".".

    smtp_relay.py PORT DIR [--refuse-rcpt ADDRESS] [--data-delay SECONDS] [--reply-delay SECONDS]
                  [--greeting-drip SECONDS]

--refuse-rcpt answers 550 to that recipient; --data-delay waits before answering the message's
end (a slow relay); --reply-delay waits that long before every reply, the greeting included (a
relay that stalls on each line); --greeting-drip sends a continuation line of its greeting
("220-") every SECONDS and never ends it (a relay that holds its client for ever). Prints "ready"
once it listens, and ends when standard input closes."""
import argparse
import asyncio
import os
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class Relay:
    def __init__(self, directory, refuse, delay):
        self.directory, self.refuse, self.delay = directory, refuse, delay
        self.count = 0

    def note(self, line):
        with open(os.path.join(self.directory, "commands"), "a") as f:
            f.write(line + "\n")

    async def handle_HELO(self, server, session, envelope, hostname):
        self.note("HELO " + hostname)
        session.host_name = hostname
        return "250 relay"

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.note("MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.note("RCPT " + address)
        if address == self.refuse:
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.note("END")
        if self.delay:
            await asyncio.sleep(self.delay)
        self.count += 1
        base = os.path.join(self.directory, "%d" % self.count)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.part", base + ".eml")   # a reader never sees half a message
        return "250 queued"


class NotingSMTP(SMTP):
    """Notes the DATA command itself: the handler hears of the message only at its end. Every
    reply goes through push, which the slow options hold back."""

    reply_delay = 0.0
    greeting_drip = 0.0

    async def smtp_DATA(self, arg):
        self.event_handler.note("DATA")
        return await super().smtp_DATA(arg)

    async def push(self, status):
        if self.greeting_drip and status.startswith("220 "):
            # The greeting never comes: only its continuation lines, until the client goes.
            while not self._writer.is_closing():
                await asyncio.sleep(self.greeting_drip)
                try:
                    await super().push("220-still starting")
                except ConnectionError:
                    return
        if self.reply_delay:
            await asyncio.sleep(self.reply_delay)
        await super().push(status)


class NotingController(Controller):
    def factory(self):
        return NotingSMTP(self.handler, **self.SMTP_kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("directory")
    parser.add_argument("--refuse-rcpt", default=None)
    parser.add_argument("--data-delay", type=float, default=0.0)
    parser.add_argument("--reply-delay", type=float, default=0.0)
    parser.add_argument("--greeting-drip", type=float, default=0.0)
    args = parser.parse_args()
    NotingSMTP.reply_delay = args.reply_delay
    NotingSMTP.greeting_drip = args.greeting_drip
    relay = Relay(args.directory, args.refuse_rcpt, args.data_delay)
    controller = NotingController(relay, hostname="127.0.0.1", port=args.port)
    controller.start()
    print("ready", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
