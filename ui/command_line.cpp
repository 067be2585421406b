/*
 * Turns start-up arguments into text in the window's address and port boxes, or into an answer
 * printed with no window at all. The two options are checked separately: a refused value leaves
 * its own box as it was and adds one line to the returned list, while the other option still
 * applies.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "main_window.h"

QStringList applyCommandLine(const QStringList& arguments, Tostrak_binary_client& window) {
  QCommandLineParser parser;
  const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("the device's address or name"), QStringLiteral("HOST"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("the device's port"), QStringLiteral("PORT"));
  parser.addOption(host);
  parser.addOption(port);
  QStringList left;
  // An unknown option makes parse() return false, yet the options it recognised stay readable:
  // --bogus --port 502 adds one line here and still fills in 502.
  if (!parser.parse(arguments)) left << parser.errorText();
  // The value as typed, safe for one line on a terminal.
  const auto shown = [](const QString& v) {
    QString s;
    // Control characters become hex escapes padded to two digits, so a tab (9) is shown as \x09.
    for (const QChar c : v) s += c.unicode() < 0x20 || c.unicode() == 0x7F ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return QStringLiteral("'") + s + QStringLiteral("'");
  };
  if (parser.isSet(host)) {
    const QString v = parser.value(host);
    const ostrak::HostPort hp = ostrak::parseHostPort(v.toStdString(), 1);
    // The colon is tested separately so that neither a host:port pair nor an IPv6 address such as
    // ::1 reaches the address box.
    if (!hp.error.empty() || v.contains(QLatin1Char(':')))
      left << QStringLiteral("--host must be one host name or IPv4 address, not %1; left out").arg(shown(v));
    else
      window.ed_ip->setText(v);
  }
  if (parser.isSet(port)) {
    const QString v = parser.value(port);
    if (!ostrak::parseDecimal(v.toStdString(), 1, 65535))
      left << QStringLiteral("--port must be a port from 1 to 65535, not %1; left out").arg(shown(v));
    else
      window.ed_port->setText(v);
  }
  return left;
}

std::optional<int> answerWithoutWindow(int argc, char* argv[]) {
  // Starts at 1 to skip the program's name; the first match decides, so --version --help prints
  // only the version.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs("Usage: ostrak-binary-client [--host HOST] [--port PORT]\n"
                 "The window of the Ostrak Binary Client: connect to one Ostrak device, switch\n"
                 "its outputs, read and clear its counters, poll them.\n"
                 "  --host HOST  the address box (nothing connects before Connect is clicked)\n"
                 "  --port PORT  the port box (1 to 65535)\n"
                 "  --help       print this and exit\n"
                 "  --version    print the version and exit\n",
                 stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ostrak-binary-client %s\n", OSTRAK_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}
