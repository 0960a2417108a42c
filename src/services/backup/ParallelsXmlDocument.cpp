/*
 * Builds a flat, index-linked element tree from one XML document and answers path queries on it.
 * parse streams the bytes once and appends each element and text run to m_items, so a node's index
 * is its position there. Each node is linked from its parent's children, or from m_topLevel for
 * the root. select walks the tree one name step at a time, text takes the first match, and
 * stringValue joins descendant text without recursion.
 */
#include "services/backup/ParallelsXmlDocument.h"

#include <QXmlStreamReader>

namespace halvane {

std::optional<ParallelsXmlDocument> ParallelsXmlDocument::parse(const QByteArray &data)
{
    // Checked before reading, so an oversized file is never parsed.
    if (data.size() > MaximumSize)
        return std::nullopt;
    ParallelsXmlDocument document;
    QXmlStreamReader reader(data);
    // No entity resolver is set, so external entities stay unresolved references.
    reader.setEntityExpansionLimit(EntityExpansionLimit);
    // Stack of the elements still open; its size is the current depth.
    QList<Node> open;
    bool sawRoot = false;
    qint64 textBytes = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // Refuses at the bound rather than truncating, so a too-deep or too-large tree yields
            // nothing at all.
            if (open.size() >= MaximumDepth || document.m_items.size() >= MaximumNodes)
                return std::nullopt;
            if (open.isEmpty()) {
                if (sawRoot)
                    return std::nullopt;
                sawRoot = true;
            }
            // The new item's index is its position in m_items, which the children lists and
            // m_topLevel rely on.
            const Node node = document.m_items.size();
            document.m_items.append(Item{reader.name().toString(), {}, {}});
            if (open.isEmpty())
                document.m_topLevel.append(node);
            else
                document.m_items[open.last()].children.append(node);
            open.append(node);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.isEmpty())
                open.removeLast();
            break;
        // Text, including white space between child elements, becomes its own node so stringValue
        // can join it in document order.
        case QXmlStreamReader::Characters: {
            if (open.isEmpty())
                break; // white space around the root element
            if (document.m_items.size() >= MaximumNodes)
                return std::nullopt;
            // Expanded entities can make the text far longer than the file.
            textBytes += reader.text().size();
            if (textBytes > MaximumSize)
                return std::nullopt;
            const Node node = document.m_items.size();
            document.m_items.append(Item{{}, reader.text().toString(), {}});
            document.m_items[open.last()].children.append(node);
            break;
        }
        default:
            break;
        }
    }
    // A reader error and a document with no element both yield nothing.
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    return document;
}

QList<ParallelsXmlDocument::Node> ParallelsXmlDocument::select(const QString &path, Node context) const
{
    QStringView rest(path);
    QList<Node> current;
    if (rest.startsWith(u'/')) {
        rest = rest.mid(1);
        current = {DocumentNode};
    } else {
        current = {context};
    }
    // "/" alone or an empty path selects nothing rather than the document.
    if (rest.isEmpty())
        return {};
    // Each step replaces the current set with every child of any current node whose name equals
    // the step; for "/A/B" the first step keeps the top-level A, the second its B children.
    for (const QStringView step : rest.split(u'/')) {
        if (step.isEmpty())
            return {};
        QList<Node> next;
        for (const Node node : current) {
            const QList<Node> &children = node == DocumentNode ? m_topLevel : m_items.at(node).children;
            for (const Node child : children) {
                if (m_items.at(child).name == step)
                    next.append(child);
            }
        }
        current = std::move(next);
        // Once a step selects nothing, no later step can match.
        if (current.isEmpty())
            break;
    }
    return current;
}

std::optional<QString> ParallelsXmlDocument::text(const QString &path, Node context) const
{
    const QList<Node> nodes = select(path, context);
    if (nodes.isEmpty())
        return std::nullopt;
    return stringValue(nodes.first());
}

QString ParallelsXmlDocument::stringValue(Node node) const
{
    if (node == DocumentNode) {
        QString value;
        for (const Node top : m_topLevel)
            value += stringValue(top);
        return value;
    }
    // Iterative, in document order: the depth is bounded but need not cost stack.
    QString value;
    QList<Node> pending{node};
    while (!pending.isEmpty()) {
        const Item &item = m_items.at(pending.takeLast());
        if (item.name.isEmpty()) {
            value += item.text;
            continue;
        }
        // Children are pushed last-first so the first child is taken next; for <a>x<b>y</b>z</a>
        // this gives "xyz".
        for (qsizetype i = item.children.size(); i-- > 0;)
            pending.append(item.children.at(i));
    }
    return value;
}

} // namespace halvane
