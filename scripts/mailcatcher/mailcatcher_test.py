"""The catcher's reading of mails as the server sends them: one HTML part in
quoted-printable, lines of at most 76 characters with soft breaks, so that a
link arrives split over lines and with "=3D" for each "=".
"""

import os
import sys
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
    '<!DOCTYPE html><html><body><p>Verify the address to finish.</p><a href=3D"http=\r\n'
    "://localhost:8080/register/validate?c=3D" + CODE[:20] + "=\r\n"
    + CODE[20:] + '" class=3D"button">Verify my account</a>=\r\n'
    "<p style=3D\"font-family:'IBM Plex Mono'\">http://localhost:8080/register/valida=\r\n"
    "te?c=3D" + CODE + "</p></body></html>\r\n",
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

    def test_the_block_stands_apart_from_the_log(self):
        text = mailcatcher.block(["To:      a@example.com", "http://x/"])
        self.assertTrue(text.startswith("\n----- mail "))
        self.assertTrue(text.endswith("\n" + mailcatcher.RULE + "\n\n"))
        self.assertIn("\nhttp://x/\n", text)


if __name__ == "__main__":
    unittest.main()
