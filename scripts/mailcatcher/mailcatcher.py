"""The mail catcher of `make run`: an SMTP server on loopback that delivers
nothing and prints, for each mail, its recipients, its subject and every link
in it, decoded (quoted-printable undone, HTML references resolved), each link
alone on its line so that it can be opened or copied as it stands. The links
of an HTML part are its anchors' targets: an address only written in the text
(the server's base address in a sentence or the footer) leads nowhere a reader
needs and is not printed. The block is framed and set apart by blank lines
from the request log around it. Everything printed comes from the mail's
sender, so control characters are printed escaped: a subject cannot move the
cursor, clear the screen or retitle the terminal.

Run: /usr/bin/python3 scripts/mailcatcher/mailcatcher.py [HOST] [PORT]
"""

import email
import email.policy
import html.parser
import re
import signal
import sys
import threading

RULE = "-" * 72
# A URL in plain text ends at white space or at what encloses it in HTML.
_TEXT_URL = re.compile(r"https?://[^\s<>\"']+")


class _Links(html.parser.HTMLParser):
    """Collects the targets of the anchors."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        if tag != "a":
            return
        for name, value in attrs:
            if name == "href" and value and _TEXT_URL.fullmatch(value.strip()):
                self.found.append(value.strip())


def links_of(text, is_html):
    if is_html:
        parser = _Links()
        parser.feed(text)
        parser.close()
        found = parser.found
    else:
        found = _TEXT_URL.findall(text)
    # A sentence's full stop or a closing bracket after a URL is not part of it.
    return [link.rstrip(".,;:!?)") for link in found]


def printable(text):
    """The text with every character a terminal could act on written as an
    escape (\\x1b, \\u202e); a backslash is doubled, so an escape in the
    output always stands for a character of the mail."""
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c == " " or c.isprintable():
            out.append(c)
        else:
            out.append(c.encode("unicode_escape").decode("ascii"))
    return "".join(out)


def describe(raw, envelope_to=()):
    """The lines printed for one mail (raw: the message as received)."""
    message = email.message_from_bytes(raw, policy=email.policy.default)
    recipients = list(envelope_to) or [str(message.get("To", ""))]
    lines = ["To:      " + ", ".join(recipients), "Subject: " + str(message.get("Subject", ""))]
    seen = set()
    for part in message.walk():
        if part.get_content_maintype() != "text":
            continue
        for link in links_of(part.get_content(), part.get_content_subtype() == "html"):
            if link not in seen:
                seen.add(link)
                lines.append(link)
    return [printable(line) for line in lines]


def block(lines):
    return "\n" + "\n".join(["----- mail " + RULE[11:]] + lines + [RULE]) + "\n\n"


class Handler:
    def __init__(self, out):
        self.out = out

    async def handle_DATA(self, server, session, envelope):
        try:
            text = block(describe(envelope.original_content or envelope.content, envelope.rcpt_tos))
        except Exception as err:  # a mail we cannot read is reported, never dropped silently
            text = block([printable("(could not read a mail to %s: %s)" % (", ".join(envelope.rcpt_tos), err))])
        self.out.write(text)
        self.out.flush()
        return "250 Message accepted for delivery"


def main(argv):
    from aiosmtpd.controller import Controller

    host = argv[1] if len(argv) > 1 else "localhost"
    port = int(argv[2]) if len(argv) > 2 else 1025
    controller = Controller(Handler(sys.stdout), hostname=host, port=port)
    controller.start()
    print("mail catcher on %s:%d: each mail's subject, recipient and links are printed here" % (host, port),
          flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main(sys.argv)
