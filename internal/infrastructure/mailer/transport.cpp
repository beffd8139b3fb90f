/*
 * Sets up the repository from settings and options, and carries a rendered mail over SMTP to one
 * recipient. Send is the whole path: it renders, builds the message, encodes it and hands the
 * bytes to deliver, which opens a new connection for each mail. Building, encoding and delivery
 * failures are logged with their own wording and rethrown as the common error type. In deliver,
 * encryption is settled before authentication and authentication before the envelope, so a server
 * that is refused learns neither the credentials nor the addresses.
 */
#include "internal/infrastructure/mailer/mailer.h"
#include "platform/encoding/encoding.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::mailer {

namespace text = platform::text;

const errors::Error ErrNoStartTLS =
    errors::New("smtp server does not offer STARTTLS; set SMTP_ALLOW_INSECURE=true to send without encryption");
const errors::Error ErrNoAuthentication = errors::New("smtp server does not support authentication");
const errors::Error ErrLoginUnencrypted = errors::New("refusing to send credentials over an unencrypted connection");
const errors::Error ErrUnexpectedChallenge = errors::New("unexpected server challenge");

namespace {

// LOGIN: the username and the password, each asked for by the server.
class loginAuth : public smtp::Auth {
 public:
  loginAuth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  // Throwing here stops the exchange before AUTH is sent. The empty second value means no initial
  // response goes along, so the server has to ask for the username first.
  std::pair<std::string, std::optional<std::string>> Start(const smtp::ServerInfo& server) override {
    if (!server.TLS && !smtp::IsLocalhost(server.Name)) throw ErrLoginUnencrypted;
    return {"LOGIN", std::nullopt};
  }
  // Prompts arrive decoded from base64 and are matched without regard to case or outer spaces, so
  // "Username: " works too. Any other prompt throws, since it is unclear which value it wants.
  std::optional<std::string> Next(std::string_view fromServer, bool more) override {
    if (!more) return std::nullopt;
    std::string prompt = text::ToLower(text::TrimSpace(fromServer));
    if (prompt == "username:") return username_;
    if (prompt == "password:") return password_;
    throw ErrUnexpectedChallenge;
  }

 private:
  std::string username_;
  std::string password_;
};

}  // namespace

std::unique_ptr<MailRepository> NewMailRepository(std::vector<Option> options, const config::SmtpSettings& settings) {
  std::unique_ptr<MailRepository> m(new MailRepository());
  m->settings_ = settings;
  m->sender_ = settings.Sender;
  m->now_ = [] { return timeutil::Now(); };
  // Options run after the defaults so they can replace them, and before tlsConfig_ is derived,
  // because WithTLSConfig only fills presetTLS_.
  for (auto& o : options) o(*m);
  m->tlsConfig_ = m->presetTLS_.value_or(smtp::TLSConfig{});
  // A preset that names no server, such as one with only a trusted root, takes the configured
  // host; a name in the preset is kept.
  if (!m->presetTLS_ || m->tlsConfig_.ServerName.empty()) m->tlsConfig_.ServerName = settings.Host;
  return m;
}

Option WithTLSConfig(smtp::TLSConfig config) {
  return [config = std::move(config)](MailRepository& m) { m.presetTLS_ = config; };
}

Option WithClock(std::function<timeutil::Time()> now) {
  return [now = std::move(now)](MailRepository& m) { m.now_ = now; };
}

Option WithTimeouts(std::chrono::nanoseconds dial, std::chrono::nanoseconds conversation) {
  return [dial, conversation](MailRepository& m) {
    m.dialTimeout_ = dial;
    m.conversationTimeout_ = conversation;
  };
}

void MailRepository::deliver(std::string_view from, std::string_view to, std::string_view message) const {
  const auto& s = settings_;
  std::string addr = smtp::JoinHostPort(s.Host, std::to_string(s.Port));
  // Port 465 speaks TLS from the first byte, so the configuration goes to Dial; on other ports tls
  // stays empty and the conversation starts in plain text.
  bool implicitTLS = s.Port == 465;
  std::optional<smtp::TLSConfig> tls;
  if (implicitTLS) tls = tlsConfig_;
  // The client closes the connection whatever happens once it is open.
  auto c = smtp::Client::Dial(addr, dialTimeout_, conversationTimeout_, tls, s.Host);
  c->Hello("localhost");
  // STARTTLS is used whenever it is offered, even with AllowInsecure or a local host. Those two
  // matter only when it is missing.
  if (!implicitTLS) {
    if (c->Extension("STARTTLS").first) {
      c->StartTLS(tlsConfig_);
    } else if (!s.AllowInsecure && !smtp::IsLocalhost(s.Host)) {
      throw ErrNoStartTLS;
    }
  }
  if (!s.Login.empty()) {
    // Asked after the TLS step, as servers may offer AUTH only on an encrypted connection.
    auto [ok, mechs] = c->Extension("AUTH");
    if (!ok) throw ErrNoAuthentication;
    bool plain = false;
    for (const auto& m : text::Fields(text::ToUpper(mechs))) {
      if (m == "PLAIN") plain = true;
    }
    std::unique_ptr<smtp::Auth> auth;
    // PLAIN is preferred and LOGIN is the fallback. Both refuse an unencrypted connection to a
    // remote host, so AllowInsecure lets mail through but not the password.
    if (plain) {
      auth = smtp::PlainAuth("", s.Login, s.Password, s.Host);
    } else {
      auth = std::make_unique<loginAuth>(s.Login, s.Password);
    }
    c->Authenticate(*auth);
  }
  c->Mail(from);
  c->Rcpt(to);
  c->Data(message);
  c->Quit();
}

void MailRepository::Send(const context::Context&, std::string_view to, std::string_view templateName,
                          const json::Object& data) {
  // Stays outside the try blocks because renderTemplate has already logged its failure.
  Rendered r = Render(templateName, data);
  Message msg;
  try {
    msg = newMessage(sender_, to, std::move(r.Subject), std::move(r.HTML), now_());
  } catch (const std::exception& caught) {
    auto e = errors::From(caught);
    platform::log::Println("error when building email: " + e.Text());
    throw e;
  }
  std::string encoded;
  try {
    encoded = msg.bytes();
  } catch (const std::exception& caught) {
    auto e = errors::From(caught);
    platform::log::Println("error when encoding email: " + e.Text());
    throw e;
  }
  try {
    // The envelope takes the bare addresses from the message, so a sender configured with a
    // display name reaches MAIL FROM without it.
    deliver(msg.From.Addr, msg.To.Addr, encoded);
  } catch (const std::exception& caught) {
    auto e = errors::From(caught);
    platform::log::Println("error when sending email: " + e.Text());
    throw e;
  }
}

}  // namespace kestrune::infrastructure::mailer
