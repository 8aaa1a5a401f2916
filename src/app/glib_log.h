// GLib's, GTK's and WebKit's own messages in the program's log.
//
// Those libraries report through GLib's log (g_warning, g_critical, g_error and their
// structured forms), which by itself writes only to the standard error: a launcher started
// from a menu has none a player could read, and a fatal message (WebKit's g_error when one of
// its processes dies as it starts) ends the program at once, so the log stopped at its start
// line with no reason given. The bridge is GLib's writer for the whole process: each warning,
// critical and error becomes a record of the program's log, target kGlibLogTarget, as
// "<domain> (<level>) : <message>" (levels "erreur", "critique", "avertissement"; a message
// without a domain shows "?"), then goes on to GLib's default writer as before. Other levels
// (message, info, debug) go to the default writer only.
//
// Messages of the older interface (g_log, g_warning without G_LOG_USE_STRUCTURED) reach the
// writer too: GLib's default handler passes them on to it. A fatal message is in the log when
// GLib ends the program after the writer returns: the log facade hands each record to its sink
// before returning, and the file logger writes it straight to the file with no buffer.
//
// Install it early, before GTK starts (no thread needed): GLib takes one writer per process, so
// later calls do nothing. Records made before the program has a log sink are dropped by the
// facade; the standard error still has them.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kGlibLogTarget = "quelmoria::glib";

void install_glib_log_bridge();

}  // namespace qm
