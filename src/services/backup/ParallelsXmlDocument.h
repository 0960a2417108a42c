#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// A read-only element tree of one XML document from a Parallels Desktop package
// ("config.pvs", "DiskDescriptor.xml"), queried by fixed element paths.
//
// The documents come from outside: external entities are never resolved, internal entity
// expansion is capped, and the size, depth and element count are bounded, so a hostile file
// costs at most a bounded amount of memory and time. Equality of names is exact.
class ParallelsXmlDocument final
{
public:
    static constexpr qint64 MaximumSize = 16 * 1024 * 1024;
    static constexpr int MaximumDepth = 256;
    static constexpr qsizetype MaximumNodes = 500000;
    static constexpr int EntityExpansionLimit = 4096;

    // Index of an element or text node; -1 stands for the document itself.
    using Node = qsizetype;
    static constexpr Node DocumentNode = -1;

    // Nothing when the bytes are not one well-formed document within the bounds above.
    static std::optional<ParallelsXmlDocument> parse(const QByteArray &data);

    // The elements a path selects, in document order. "/A/B/C" starts at the document (its
    // root element must be A); "B/C" starts at the children of `context`. Steps are element
    // names; an empty step selects nothing.
    QList<Node> select(const QString &path, Node context = DocumentNode) const;

    // The string value (all descendant text, in order) of the first element `path` selects;
    // nothing when it selects none. Untrimmed.
    std::optional<QString> text(const QString &path, Node context = DocumentNode) const;

    QString stringValue(Node node) const;

private:
    struct Item
    {
        QString name; // empty for a text node
        QString text; // text nodes only
        QList<Node> children;
    };

    QList<Node> m_topLevel;
    QList<Item> m_items;
};

} // namespace halvane
