#pragma once

#include "viewmodels/RequirementStatusEntry.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace halvane {

// One legal notice.
struct NoticeEntry
{
    QUuid id;
    QString title;
    QString detail;
};

// One acknowledged open-source component with its links and, where its licence asks for it,
// the licence's full text.
struct OpenSourceEntry
{
    QUuid id;
    QString name;
    QString detail;
    QUrl destination; // always present
    std::optional<QUrl> repositoryURL;
    std::optional<QString> licenseName;
    std::optional<QString> licenseText;
    std::optional<QUrl> sourceOfferURL;
    std::optional<QUrl> buildRecipesURL;
};

// The fixed content of the product notices. Each list is built on first use and kept for the
// run, so its identifiers stay the same until the next start.
namespace ProductInfoCatalog {

const QList<RequirementStatusEntry> &defaultSystemRequirements();
const QList<NoticeEntry> &legalNotices();
const QList<OpenSourceEntry> &openSourceEntries();

// The licence texts the application carries (Debian's common-licenses copies); empty when the
// resource is missing.
QString gplVersion2Text();
QString gplVersion3Text();
QString lgplVersion21Text();
QString lgplVersion3Text();

} // namespace ProductInfoCatalog

// Where the sources and build recipes of the copyleft components can be obtained.
namespace OpenSourceDelivery {

// The published sources of this exact version: ".../source/<version>/", "latest" when the
// build carries no version.
QUrl sourcesURL();
QUrl buildRecipesURL();
// The same address for a given version text (tests).
QUrl sourcesURL(const std::optional<QString> &version);

} // namespace OpenSourceDelivery

} // namespace halvane
