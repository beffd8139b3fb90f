"""The catcher's reading of mails as the server sends them: one HTML part in
quoted-printable, lines of at most 76 characters with soft breaks, so that a
link arrives split over lines and with "=3D" for each "=". Also the
development .env that `make run` writes beside the catcher.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailcatcher  # noqa: E402

CODE = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"


def server_mail(subject, body_qp):
    head = (
        'From: "Kestrune" <kestrune@localhost>\r\n'
        "To: <ada@example.com>\r\n"
        "Subject: " + subject + "\r\n"
        "Date: Sat, 19 Dec 2026 18:00:00 +0000\r\n"
        "Message-ID: <1@localhost>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
    )
    return (head + body_qp).encode("ascii")


VERIFICATION = server_mail(
    "Verify your Kestrune account",
    "<!DOCTYPE html><html><body><p>The owner account of Kestrune at http://localhost:8080 was =\r\n"
    'created.</p><a href=3D"http=\r\n'
    "://localhost:8080/register/validate?c=3D" + CODE[:20] + "=\r\n"
    + CODE[20:] + '" class=3D"button">Verify my account</a>=\r\n'
    "<p style=3D\"font-family:'IBM Plex Mono'\">http://localhost:8080/register/valida=\r\n"
    "te?c=3D" + CODE + '</p><div class=3D"footer">Kestrune &middot; http://localhost:8080</div></body></html>\r\n',
)

RESET = server_mail(
    "=?utf-8?q?R=C3=A9initialiser?=",
    '<a href=3D"http://localhost:8080/register/reset/validate?c=3D' + CODE + "&amp;em=\r\n"
    'ail=3Dada%40example.com">Choose</a><p>Caf=C3=A9 \xb7 localhost</p>\r\n'.replace("\xb7", "=C2=B7"),
)


class Describe(unittest.TestCase):
    def test_the_verification_link_arrives_whole_and_once(self):
        lines = mailcatcher.describe(VERIFICATION, ["ada@example.com"])
        self.assertEqual(
            lines,
            [
                "To:      ada@example.com",
                "Subject: Verify your Kestrune account",
                "http://localhost:8080/register/validate?c=" + CODE,
            ],
        )

    def test_references_and_encoded_subjects_are_resolved(self):
        lines = mailcatcher.describe(RESET)
        self.assertEqual(lines[0], "To:      ada@example.com")
        self.assertEqual(lines[1], "Subject: R\u00e9initialiser")
        self.assertEqual(lines[2:], ["http://localhost:8080/register/reset/validate?c=" + CODE + "&email=ada%40example.com"])

    def test_plain_text_links_and_a_mail_without_any(self):
        plain = b"To: <b@example.com>\r\nSubject: Hi\r\n\r\nSee https://example.com/a?b=1.\r\n"
        self.assertEqual(mailcatcher.describe(plain)[2:], ["https://example.com/a?b=1"])
        bare = b"To: <b@example.com>\r\nSubject: Hi\r\nContent-Type: text/html\r\n\r\n<p>No links.</p>\r\n"
        self.assertEqual(mailcatcher.describe(bare), ["To:      b@example.com", "Subject: Hi"])

    def test_control_characters_are_printed_escaped(self):
        # What the sender wrote, a terminal would act on: clear the screen,
        # retitle the window, turn the rest of the line around.
        hostile = (
            b"To: <b@example.com>\r\n"
            b"Subject: =?utf-8?q?Hi=1B[2J=1B]0;owned=07=E2=80=AE=0Dtxt=5Cx1b?=\r\n"
            b"Content-Type: text/html\r\n\r\n"
            b'<a href="http://x/a\x1b[31m">x</a>\r\n'
        )
        lines = mailcatcher.describe(hostile, ["b@example.com\x1b[A"])
        self.assertEqual(
            lines,
            [
                "To:      b@example.com\\x1b[A",
                "Subject: Hi\\x1b[2J\\x1b]0;owned\\x07\\u202e\\rtxt\\\\x1b",
                "http://x/a\\x1b[31m",
            ],
        )
        for line in lines:
            self.assertTrue(all(c == " " or c.isprintable() for c in line), line)

    def test_the_block_stands_apart_from_the_log(self):
        text = mailcatcher.block(["To:      a@example.com", "http://x/"])
        self.assertTrue(text.startswith("\n----- mail "))
        self.assertTrue(text.endswith("\n" + mailcatcher.RULE + "\n\n"))
        self.assertIn("\nhttp://x/\n", text)


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class DevelopmentEnv(unittest.TestCase):
    """The .env that scripts/run-dev writes on first use, read from a copy of
    the script in a scratch tree whose server is a stand-in that exits."""

    def test_the_webhook_setting_is_offered_commented_with_its_meaning(self):
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, "scripts"))
            os.makedirs(os.path.join(tree, "build", "release"))
            shutil.copy(os.path.join(REPO, "scripts", "run-dev"), os.path.join(tree, "scripts", "run-dev"))
            server = os.path.join(tree, "build", "release", "kestrune")
            with open(server, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(server, 0o755)
            # The scratch tree has no catcher; the script goes on without one.
            run = subprocess.run(
                [os.path.join(tree, "scripts", "run-dev")], capture_output=True, text=True, timeout=60
            )
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(os.path.join(tree, ".env")) as f:
                lines = f.read().splitlines()
        setting = "# WEBHOOK_ALLOW_PRIVATE_NETWORKS=true"
        self.assertIn(setting, lines)
        # Said what it does just above it, and left commented, so the server
        # keeps refusing private addresses until the developer opts in.
        self.assertIn("private addresses", " ".join(lines[lines.index(setting) - 2 : lines.index(setting)]))
        self.assertFalse(any(line.startswith("WEBHOOK_ALLOW_PRIVATE_NETWORKS") for line in lines), lines)
        for line in ("ENVIRONMENT=development", "PORT=8080", "PUBLIC_URL=http://localhost:8080"):
            self.assertIn(line, lines)


if __name__ == "__main__":
    unittest.main()
