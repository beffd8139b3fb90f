#pragma once
// Outgoing mail: the eight HTML mails, rendered from the templates carried in
// the program, built into a MIME message and delivered over SMTP with the
// connection rules below. Nothing is retried and every failure is logged once
// and handed back to the caller, who decides what it means.
//
// Connection security:
//   port 465                       implicit TLS; authentication allowed
//   other, server offers STARTTLS  STARTTLS; authentication allowed
//   other, no STARTTLS, local host plain text; authentication allowed
//   other, no STARTTLS, remote     refused before anything is sent, unless
//                                  SMTP_ALLOW_INSECURE; then plain text, and
//                                  credentials are still never sent
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/mail/mail.h"
#include "internal/infrastructure/config/settings.h"
#include "platform/context/context.h"
#include "platform/embedfs/embedfs.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/smtp/smtp.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::mailer {

namespace context = platform::context;
namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace smtp = platform::smtp;

// The data keys the templates read are the fields of the use cases' data
// records ("Host", "VerificationCode", "Email", ...). Every text field F is
// also offered as "FQuery", escaped for a URL query, for the links. A text
// field "Subject" chooses the mail's subject.
inline constexpr std::string_view kSubjectKey = "Subject";

// "smtp server does not offer STARTTLS; set SMTP_ALLOW_INSECURE=true to send
// without encryption"
extern const errors::Error ErrNoStartTLS;
// "smtp server does not support authentication"
extern const errors::Error ErrNoAuthentication;
// "refusing to send credentials over an unencrypted connection"
extern const errors::Error ErrLoginUnencrypted;
// "unexpected server challenge"
extern const errors::Error ErrUnexpectedChallenge;
// "subject contains a line break"
extern const errors::Error ErrSubjectLineBreak;

struct Address {
  std::string Name;
  std::string Addr;
  friend bool operator==(const Address&, const Address&) = default;
};

// An address in the RFC 5322 form: a bare address, or a display name and an
// address in angle brackets.
Address ParseAddress(std::string_view text);
// The header form: "<addr>", or the name quoted (or as an encoded word when
// it needs one), a blank and "<addr>".
std::string FormatAddress(const Address& a);
// The RFC 2047 Q encoding in "utf-8" of a header text that holds anything
// but printable ASCII and tabs; other texts unchanged.
std::string EncodeHeaderWord(std::string_view s);
// Quoted-printable with CR LF line ends and lines of at most 76 characters.
std::string QuotedPrintable(std::string_view body);
// "Mon, 02 Jan 2006 15:04:05 -0700" in the server's local time zone.
std::string FormatDate(timeutil::Time t);

struct Message {
  Address From;
  Address To;
  std::string Subject;
  std::string HTML;
  timeutil::Time Date;

  // The encoded message: headers, an empty line, the quoted-printable body.
  std::string bytes() const;
};

// The From carries the product name with the sender setting's address.
Message newMessage(std::string_view sender, std::string_view receiver, std::string subject, std::string html,
                   timeutil::Time date);

// The subject for a template and its data.
std::string subjectFor(std::string_view templateName, const json::Object& data);

// The HTML of the mail templateName + ".html" at the top of files, with the
// layout pieces below "partials/" at hand as mustache partials. A missing
// mail is logged as a parse failure, anything else that stops it (a partial
// that does not exist among them) as an execution failure; both are thrown.
std::string renderTemplate(const platform::embedfs::FS& files, std::string_view templateName, const json::Object& data);

class MailRepository;
using Option = std::function<void(MailRepository&)>;

// Preset TLS settings (trusted roots, server name, minimum version).
Option WithTLSConfig(smtp::TLSConfig config);
Option WithClock(std::function<timeutil::Time()> now);
// The time allowed for connecting and for the whole conversation (10 and 30
// seconds unless given).
Option WithTimeouts(std::chrono::nanoseconds dial, std::chrono::nanoseconds conversation);

class MailRepository final : public domain::mail::Repository {
 public:
  // Blocks until the server accepted the message or the attempt failed.
  void Send(const context::Context& ctx, std::string_view to, std::string_view templateName,
            const json::Object& data) override;

  struct Rendered {
    std::string Subject;
    std::string HTML;
  };
  Rendered Render(std::string_view templateName, const json::Object& data) const;

  // Delivers an encoded message from one address to one address.
  void deliver(std::string_view from, std::string_view to, std::string_view message) const;

 private:
  friend std::unique_ptr<MailRepository> NewMailRepository(std::vector<Option> options,
                                                           const config::SmtpSettings& settings);
  friend Option WithTLSConfig(smtp::TLSConfig config);
  friend Option WithClock(std::function<timeutil::Time()> now);
  friend Option WithTimeouts(std::chrono::nanoseconds dial, std::chrono::nanoseconds conversation);
  MailRepository() = default;

  config::SmtpSettings settings_;
  std::optional<smtp::TLSConfig> presetTLS_;
  smtp::TLSConfig tlsConfig_;
  std::string sender_;
  std::function<timeutil::Time()> now_;
  std::chrono::nanoseconds dialTimeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds conversationTimeout_ = std::chrono::seconds(30);
};

std::unique_ptr<MailRepository> NewMailRepository(std::vector<Option> options, const config::SmtpSettings& settings);

// The limits of the background mail, enforced by AsyncDispatcher.
struct DispatcherOptions {
  // Mails sent at once. Each sender holds a thread and an SMTP connection for
  // up to 40 seconds (10 to connect, 30 of conversation); the notices are
  // rare, so a few keep up with any real use, and a mail server that stalls
  // ties up no more than these.
  int Senders = 4;
  // Jobs waiting for a sender. A few hundred takes a burst of notices (a
  // batch of account deletions) in its stride; a queue that full means the
  // mail server is not keeping up, and one job more would only wait longer.
  size_t QueueCapacity = 256;
  // How long a stop lets the queued and running mails go out before it
  // abandons the ones not started: as long as the server's own stop.
  std::chrono::milliseconds StopLimit = std::chrono::seconds(10);
};

// Runs the mail jobs on a fixed set of sender threads behind one bounded
// queue; a job that fails abnormally is logged and the process goes on. The
// caller never waits for a job. A job the queue cannot take (full, or the
// dispatcher stopped) is not run and is logged once: for the caller that is
// the ordinary failure of a background mail, which is lost and never
// changes an answer.
class AsyncDispatcher final : public domain::mail::Dispatcher {
 public:
  explicit AsyncDispatcher(DispatcherOptions options = {});
  // Stops (within StopLimit) unless stopped already.
  ~AsyncDispatcher() override;
  AsyncDispatcher(const AsyncDispatcher&) = delete;
  AsyncDispatcher& operator=(const AsyncDispatcher&) = delete;

  void Dispatch(std::function<void()> job) override;

  // Takes no more jobs and lets the senders work through the queue until it
  // is empty and every job has ended, or until `until` ends. Then the jobs
  // not started are abandoned (logged once, with their number); a job still
  // running is left to end on its own, within its SMTP time-outs, and holds
  // what it uses. A second stop returns at once.
  void Stop(const context::Context& until);
  // Stop within the options' StopLimit.
  void Stop();

  // Sender threads started so far: they start as jobs come, up to Senders,
  // and each serves until the stop.
  int SenderThreads() const;
  const DispatcherOptions& options() const { return options_; }

 private:
  struct State;
  DispatcherOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::infrastructure::mailer
