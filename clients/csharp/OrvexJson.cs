// The little JSON the kit needs for its own requests and replies, so that it
// takes no package: a reader that checks a whole document and keeps the
// string members of a top-level object (the server's "error", "user" and
// "token"), and a writer of quoted strings. The world itself is never read
// here; the game parses it with whatever it uses.
//
// Stateless: any thread may call it.

using System.Collections.Generic;
using System.Text;

namespace Orvex
{
    internal static class OrvexJson
    {
        // Deeper than anything the server stores (127), shallow enough that
        // the recursion cannot run out of stack on any runtime.
        private const int MaxDepth = 512;

        /// <summary>
        /// Reads <paramref name="text"/> as one JSON value (RFC 8259). Null
        /// when it is not one. Otherwise the members of a top-level object
        /// whose values are strings (a repeated name: the last one counts),
        /// and an empty dictionary for any other value. Nested values are
        /// checked and skipped.
        /// </summary>
        internal static Dictionary<string, string> ReadStringMembers(string text)
        {
            if (text == null) return null;
            var reader = new Reader(text);
            var members = new Dictionary<string, string>();
            reader.SkipSpace();
            if (!reader.Value(0, members)) return null;
            reader.SkipSpace();
            return reader.AtEnd ? members : null;
        }

        /// <summary>
        /// <paramref name="value"/> as a JSON string literal, quotes included;
        /// null when it holds a lone surrogate, which has no UTF-8 form.
        /// </summary>
        internal static string Quote(string value)
        {
            if (value == null || !IsWellFormed(value)) return null;
            var quoted = new StringBuilder(value.Length + 2);
            quoted.Append('"');
            foreach (char c in value)
            {
                switch (c)
                {
                    case '"': quoted.Append("\\\""); break;
                    case '\\': quoted.Append("\\\\"); break;
                    case '\b': quoted.Append("\\b"); break;
                    case '\f': quoted.Append("\\f"); break;
                    case '\n': quoted.Append("\\n"); break;
                    case '\r': quoted.Append("\\r"); break;
                    case '\t': quoted.Append("\\t"); break;
                    default:
                        if (c < 0x20) quoted.Append("\\u").Append(((int)c).ToString("x4"));
                        else quoted.Append(c);
                        break;
                }
            }
            return quoted.Append('"').ToString();
        }

        /// <summary>Whether every surrogate in <paramref name="text"/> is half of a pair.</summary>
        internal static bool IsWellFormed(string text)
        {
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                if (char.IsHighSurrogate(c))
                {
                    if (i + 1 == text.Length || !char.IsLowSurrogate(text[i + 1])) return false;
                    i++;
                }
                else if (char.IsLowSurrogate(c))
                {
                    return false;
                }
            }
            return true;
        }

        private sealed class Reader
        {
            private readonly string text;
            private int at;

            internal Reader(string text)
            {
                this.text = text;
            }

            internal bool AtEnd => at == text.Length;

            internal void SkipSpace()
            {
                while (at < text.Length)
                {
                    char c = text[at];
                    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
                    at++;
                }
            }

            // One value at `depth`; a top-level object's string members go
            // to `members` (null below the top).
            internal bool Value(int depth, Dictionary<string, string> members)
            {
                if (at == text.Length) return false;
                switch (text[at])
                {
                    case '{': return Object(depth, members);
                    case '[': return Array(depth);
                    case '"': return String(out _);
                    case 't': return Literal("true");
                    case 'f': return Literal("false");
                    case 'n': return Literal("null");
                    default: return Number();
                }
            }

            private bool Object(int depth, Dictionary<string, string> members)
            {
                if (depth >= MaxDepth) return false;
                at++;  // {
                SkipSpace();
                if (Take('}')) return true;
                for (;;)
                {
                    SkipSpace();
                    if (at == text.Length || text[at] != '"' || !String(out string name)) return false;
                    SkipSpace();
                    if (!Take(':')) return false;
                    SkipSpace();
                    if (at < text.Length && text[at] == '"')
                    {
                        if (!String(out string value)) return false;
                        if (members != null) members[name] = value;
                    }
                    else
                    {
                        if (!Value(depth + 1, null)) return false;
                        members?.Remove(name);
                    }
                    SkipSpace();
                    if (Take('}')) return true;
                    if (!Take(',')) return false;
                }
            }

            private bool Array(int depth)
            {
                if (depth >= MaxDepth) return false;
                at++;  // [
                SkipSpace();
                if (Take(']')) return true;
                for (;;)
                {
                    SkipSpace();
                    if (!Value(depth + 1, null)) return false;
                    SkipSpace();
                    if (Take(']')) return true;
                    if (!Take(',')) return false;
                }
            }

            private bool String(out string value)
            {
                value = null;
                at++;  // "
                var decoded = new StringBuilder();
                while (at < text.Length)
                {
                    char c = text[at++];
                    if (c == '"')
                    {
                        value = decoded.ToString();
                        return true;
                    }
                    if (c < 0x20) return false;
                    if (c != '\\')
                    {
                        decoded.Append(c);
                        continue;
                    }
                    if (at == text.Length) return false;
                    char escape = text[at++];
                    switch (escape)
                    {
                        case '"': decoded.Append('"'); break;
                        case '\\': decoded.Append('\\'); break;
                        case '/': decoded.Append('/'); break;
                        case 'b': decoded.Append('\b'); break;
                        case 'f': decoded.Append('\f'); break;
                        case 'n': decoded.Append('\n'); break;
                        case 'r': decoded.Append('\r'); break;
                        case 't': decoded.Append('\t'); break;
                        case 'u':
                            // A pair written as two escapes joins up by itself,
                            // since a C# string is UTF-16.
                            if (!Hex4(out char unit)) return false;
                            decoded.Append(unit);
                            break;
                        default: return false;
                    }
                }
                return false;
            }

            private bool Hex4(out char unit)
            {
                unit = '\0';
                if (text.Length - at < 4) return false;
                int code = 0;
                for (int i = 0; i < 4; i++)
                {
                    char c = text[at++];
                    int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : -1;
                    if (digit < 0) return false;
                    code = code * 16 + digit;
                }
                unit = (char)code;
                return true;
            }

            private bool Number()
            {
                Take('-');
                if (Take('0'))
                {
                    // no leading zeros
                }
                else if (!Digits())
                {
                    return false;
                }
                if (Take('.') && !Digits()) return false;
                if (Take('e') || Take('E'))
                {
                    if (!Take('+')) Take('-');
                    if (!Digits()) return false;
                }
                return true;
            }

            private bool Digits()
            {
                int start = at;
                while (at < text.Length && text[at] >= '0' && text[at] <= '9') at++;
                return at > start;
            }

            private bool Literal(string word)
            {
                if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0) return false;
                at += word.Length;
                return true;
            }

            private bool Take(char c)
            {
                if (at == text.Length || text[at] != c) return false;
                at++;
                return true;
            }
        }
    }
}
