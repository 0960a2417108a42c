#pragma once

#include <QByteArray>
#include <QString>

namespace halvane {

// The three files that put Halvane's guest agent into a Linux guest: the agent program
// (python3, run as a root service), its installer and a README. They are resources of the
// application and reach the guest unchanged.
namespace GuestAgentPayload {

inline const QString agentFileName = QStringLiteral("halvane-guest-agent.py");
inline const QString installerFileName = QStringLiteral("install.sh");
inline const QString readmeFileName = QStringLiteral("README.txt");

const QByteArray &agentScript();
const QByteArray &installerScript();
const QByteArray &readme();

// SHA-256 of agentScript() and installerScript() as 64 lower-case hexadecimal digits. The
// cloud-init seed carries them, so a guest runs only the files this build staged.
QString agentScriptSHA256();
QString installerScriptSHA256();

// Creates `folder` (and missing parents; a folder it makes is 0700) and writes the three
// files into it, each replaced atomically: the two scripts 0755, the README 0644. Throws
// FileError for the first step that fails.
void materialize(const QString &folder);

} // namespace GuestAgentPayload

} // namespace halvane
