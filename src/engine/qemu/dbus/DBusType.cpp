/*
 * Converts between DBusType trees and their signature text and gives each type's alignment.
 * basicCode and basicKind map the fourteen basic kinds to single letters in both directions.
 * SignatureParser is a recursive descent parser reading one complete type at a time from a shared
 * position, counting open arrays, and separately open structures and dict entries together,
 * against the DBusType limits. parse asks it for complete types until the text is used up, and
 * appendSignature writes a tree back out recursively in the same letters.
 */
#include "engine/qemu/dbus/DBusType.h"

#include "engine/qemu/dbus/DBusWireError.h"

namespace halvane {

namespace {

using Kind = DBusType::Kind;

char basicCode(Kind kind)
{
    switch (kind) {
    case Kind::byte: return 'y';
    case Kind::boolean: return 'b';
    case Kind::int16: return 'n';
    case Kind::uint16: return 'q';
    case Kind::int32: return 'i';
    case Kind::uint32: return 'u';
    case Kind::int64: return 'x';
    case Kind::uint64: return 't';
    case Kind::doubleValue: return 'd';
    case Kind::string: return 's';
    case Kind::objectPath: return 'o';
    case Kind::signature: return 'g';
    case Kind::unixFD: return 'h';
    case Kind::variant: return 'v';
    case Kind::array:
    case Kind::structure:
    case Kind::dictEntry:
        break;
    }
    // Containers have no single letter; appendSignature writes them itself and never passes them
    // here.
    return '?';
}

std::optional<Kind> basicKind(char code)
{
    switch (code) {
    case 'y': return Kind::byte;
    case 'b': return Kind::boolean;
    case 'n': return Kind::int16;
    case 'q': return Kind::uint16;
    case 'i': return Kind::int32;
    case 'u': return Kind::uint32;
    case 'x': return Kind::int64;
    case 't': return Kind::uint64;
    case 'd': return Kind::doubleValue;
    case 's': return Kind::string;
    case 'o': return Kind::objectPath;
    case 'g': return Kind::signature;
    case 'h': return Kind::unixFD;
    case 'v': return Kind::variant;
    // Container openers such as 'a', '(' and '{' give nothing here, and completeType then tries
    // them as containers.
    default: return std::nullopt;
    }
}

class SignatureParser
{
public:
    // Holds a reference to the text, so the parser must not outlive it; parse keeps both on its
    // own stack.
    explicit SignatureParser(const QByteArray &text) : m_text(text) {}

    bool atEnd() const { return m_position >= m_text.size(); }

    DBusType completeType()
    {
        // A container opener with nothing after it, such as "a", fails here when its element is
        // requested.
        if (atEnd())
            fail();
        const char code = m_text.at(m_position++);
        if (auto kind = basicKind(code))
            return DBusType::basic(*kind);
        switch (code) {
        case 'a': {
            // The counter holds currently open arrays: it rises before the element is parsed and
            // falls after, so 33 'a' in a row fail while "aiai" never goes above 1.
            if (++m_arrays > DBusType::maximumArrayNesting)
                fail();
            DBusType element = completeType();
            --m_arrays;
            return DBusType::array(std::move(element));
        }
        case '(': {
            if (++m_structures > DBusType::maximumStructureNesting)
                fail();
            std::vector<DBusType> members;
            while (!atEnd() && m_text.at(m_position) != ')')
                members.push_back(completeType());
            // Refuses both "()" with no members and "(i" that never closes.
            if (atEnd() || members.empty())
                fail();
            ++m_position;
            --m_structures;
            return DBusType::structure(std::move(members));
        }
        case '{': {
            // Dict entries share the structure counter.
            if (++m_structures > DBusType::maximumStructureNesting)
                fail();
            // Exactly two complete types must precede the brace: "{sv}" parses, "{s}" fails
            // because '}' is read as the value's code, and "{sii}" fails at the brace check.
            DBusType key = completeType();
            DBusType value = completeType();
            if (atEnd() || m_text.at(m_position) != '}')
                fail();
            ++m_position;
            --m_structures;
            return DBusType::dictEntry(std::move(key), std::move(value));
        }
        default:
            // Also catches a stray ')' or '}' and any unknown letter.
            fail();
        }
    }

private:
    // Every parse failure has the same kind, badSignature.
    [[noreturn]] static void fail() { throw DBusWireError(DBusWireError::Kind::badSignature); }

    const QByteArray &m_text;
    qsizetype m_position = 0;
    int m_arrays = 0;
    int m_structures = 0;
};

} // namespace

// Arrays align to 4 for their length prefix; signature and variant align to 1 because each begins
// with a one-byte length.
int DBusType::alignment() const
{
    switch (m_kind) {
    case Kind::array: return 4;
    case Kind::structure:
    case Kind::dictEntry: return 8;
    case Kind::byte: return 1;
    case Kind::boolean: return 4;
    case Kind::int16:
    case Kind::uint16: return 2;
    case Kind::int32:
    case Kind::uint32: return 4;
    case Kind::int64:
    case Kind::uint64:
    case Kind::doubleValue: return 8;
    case Kind::string:
    case Kind::objectPath: return 4;
    case Kind::signature: return 1;
    case Kind::unixFD: return 4;
    case Kind::variant: return 1;
    }
    // Reached only for a kind outside the enum.
    return 1;
}

void DBusType::appendSignature(QByteArray &out) const
{
    switch (m_kind) {
    case Kind::array:
        out.append('a');
        element().appendSignature(out);
        return;
    case Kind::structure:
        out.append('(');
        for (const DBusType &member : m_children)
            member.appendSignature(out);
        out.append(')');
        return;
    case Kind::dictEntry:
        out.append('{');
        m_children.at(0).appendSignature(out);
        m_children.at(1).appendSignature(out);
        out.append('}');
        return;
    default:
        out.append(basicCode(m_kind));
        return;
    }
}

QByteArray DBusType::signature() const
{
    QByteArray out;
    appendSignature(out);
    return out;
}

// An empty signature gives no types; "ii" gives two int32 types.
std::vector<DBusType> DBusType::parse(const QByteArray &signature)
{
    SignatureParser parser(signature);
    std::vector<DBusType> types;
    while (!parser.atEnd())
        types.push_back(parser.completeType());
    return types;
}

} // namespace halvane
