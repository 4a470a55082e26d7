// The kit's JSON reader and writer on awkward inputs: every escape, pairs of
// \u escapes, nested values to skip, numbers at their edges, and documents
// that are almost JSON.

using System.Collections.Generic;
using System.Linq;

namespace Orvex.Tests
{
    internal static class JsonCases
    {
        private static Dictionary<string, string> Members(params string[] pairs)
        {
            var members = new Dictionary<string, string>();
            for (int i = 0; i < pairs.Length; i += 2) members[pairs[i]] = pairs[i + 1];
            return members;
        }

        private static bool Same(Dictionary<string, string> expected, Dictionary<string, string> got)
        {
            if (expected == null || got == null) return expected == got;
            return expected.Count == got.Count && expected.All(p => got.TryGetValue(p.Key, out string v) && v == p.Value);
        }

        internal static void Reader(Tally tally)
        {
            var valid = new (string Text, Dictionary<string, string> Expected)[]
            {
                ("{\"error\":\"not signed in\"}", Members("error", "not signed in")),
                ("{\"token\":\"ab12\",\"user\":\"ada\"}", Members("token", "ab12", "user", "ada")),
                (" \t\r\n{ \"a\" : \"x\" ,\n\"b\":\"y\" } \r\n", Members("a", "x", "b", "y")),
                ("{\"s\":\"q\\\"b\\\\s\\/f\\bb\\ff\\nn\\rr\\tt\"}", Members("s", "q\"b\\s/f\bb\ff\nn\rr\tt")),
                ("{\"s\":\"\\u00e9\\u6771\\u0041\"}", Members("s", "é東A")),
                ("{\"s\":\"\\ud83d\\udc09\"}", Members("s", "🐉")),
                ("{\"s\":\"\\uD83D\\uDC09x\"}", Members("s", "🐉x")),
                ("{\"s\":\"café 東京 🐉\"}", Members("s", "café 東京 🐉")),
                ("{\"s\":\"\\u0000\\u001F\"}", Members("s", "\u0000\u001f")),
                ("{\"\\u0065rror\":\"named by an escape\"}", Members("error", "named by an escape")),
                ("{\"s\":\"\"}", Members("s", "")),
                ("{}", Members()),
                // Only the top level counts; what is nested is skipped, brackets in its strings too.
                ("{\"a\":{\"error\":\"inner\"},\"error\":\"outer\",\"b\":[1,{\"x\":\"}\"},\"]\"]}", Members("error", "outer")),
                ("{\"x\":{\"error\":\"inner\",\"y\":[[[]]],\"z\":{}}}", Members()),
                ("{\"e\":\"1\",\"e\":\"2\"}", Members("e", "2")),
                ("{\"e\":\"1\",\"e\":3}", Members()),
                ("{\"n\":-0,\"m\":1.5e-3,\"k\":2E+10,\"z\":0.0,\"w\":-12.75E3,\"s\":\"v\"}", Members("s", "v")),
                ("{\"t\":true,\"f\":false,\"n\":null,\"s\":\"v\"}", Members("s", "v")),
                ("[\"error\",\"x\"]", Members()),
                ("\"error\"", Members()),
                ("3", Members()),
                (" null ", Members()),
                ("-0.5e7", Members()),
                (new string('[', 127) + new string(']', 127), Members()),
            };
            foreach (var row in valid)
            {
                var (text, expected) = row;
                var got = OrvexJson.ReadStringMembers(text);
                tally.Check($"reads {Tally.Show(text)}", Same(expected, got), $"expected {Tally.Show(expected)}, got {Tally.Show(got)}");
            }

            var invalid = new[]
            {
                "", " ", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "[,1]", "{,}", "{\"a\":01}",
                "{\"a\":1.}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":-}", "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":0x10}",
                "{'a':'x'}", "{a:\"x\"}", "{\"a\":\"x\"} x", "{\"a\":\"x\"}{}", "{\"a\":\"x\" \"b\":\"y\"}",
                "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\u12g4\"}", "{\"a\":\"\\U0041\"}",
                "{\"a\":\"tab\there\"}", "{\"a\":\"line\nbreak\"}", "{\"a\":\"unterminated}", "{\"a\":\"x\\\"}",
                "{\"a\":tru}", "{\"a\":nul}", "{\"a\":True}", "{\"a\":NaN}", "{\"a\":Infinity}", "{\"a\":1}}",
                "\u00a0{}", "{\"a\":[1 2]}", "{\"a\":{\"b\"}}", "{\"a\":\"x\"}\u0000",
                // Deeper than any stored world: refused, not a stack overflow.
                new string('[', 100000) + new string(']', 100000),
                "{\"a\":" + string.Concat(Enumerable.Repeat("{\"b\":", 5000)) + "1" + new string('}', 5001),
            };
            foreach (string text in invalid)
            {
                var got = OrvexJson.ReadStringMembers(text);
                tally.Check($"refuses {Tally.Show(text)}", got == null, $"got {Tally.Show(got)}");
            }
        }

        internal static void Writer(Tally tally)
        {
            var cases = new (string Value, string Expected)[]
            {
                ("ada", "\"ada\""),
                ("", "\"\""),
                ("q\"b\\s", "\"q\\\"b\\\\s\""),
                ("/", "\"/\""),
                ("\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""),
                ("\u0000\u0001\u001f\u007f", "\"\\u0000\\u0001\\u001f\u007f\""),
                ("é東🐉", "\"é東🐉\""),
                ("\u2028\u2029\ufeff", "\"\u2028\u2029\ufeff\""),
                ("</script>", "\"</script>\""),
                // No UTF-8 form: refused rather than sent as U+FFFD.
                ("\ud800", null),
                ("\udc00x", null),
                ("\udc00\ud800", null),
                ("a\ud83d", null),
                ("\ud83d\ud83d\udc09", null),
                (null, null),
            };
            foreach (var row in cases)
            {
                var (value, expected) = row;
                tally.Equal($"writes {Tally.Show(value)}", expected, OrvexJson.Quote(value));
            }

            // What the writer makes, the reader gives back as it was.
            var every = new string(Enumerable.Range(0, 0x250).Select(c => (char)c).ToArray()) + "\ud83d\udc09\uffff\ud800\udc00";
            foreach (string value in cases.Select(c => c.Value).Where(v => v != null && OrvexJson.IsWellFormed(v)).Append(every))
            {
                var got = OrvexJson.ReadStringMembers("{\"v\":" + OrvexJson.Quote(value) + "}");
                tally.Check($"round trip of {Tally.Show(value)}", got != null && got.TryGetValue("v", out string back) && back == value);
            }
        }

        internal static void Tokens(Tally tally)
        {
            string token = string.Concat(Enumerable.Repeat("0123456789abcdef", 4));
            var cases = new (string Value, bool Taken)[]
            {
                (token, true),
                (token.ToUpperInvariant(), false),
                (token.Substring(1), false),
                (token + "0", false),
                (token.Substring(0, 63) + "g", false),
                (token.Substring(0, 63) + "\n", false),
                (token + "\n", false),
                (" " + token.Substring(1), false),
                ("", false),
                (null, false),
            };
            foreach (var row in cases)
            {
                var (value, taken) = row;
                tally.Equal($"IsSessionToken({Tally.Show(value)})", taken, OrvexClient.IsSessionToken(value));
                using (var client = new OrvexClient("http://127.0.0.1:1"))
                {
                    client.Token = token;
                    bool threw = false;
                    try
                    {
                        client.Token = value;
                    }
                    catch (System.ArgumentException)
                    {
                        threw = true;
                    }
                    // "" and null forget the token; anything else not a token is refused and leaves it.
                    bool forgets = string.IsNullOrEmpty(value);
                    tally.Equal($"Token = {Tally.Show(value)} refused", !taken && !forgets, threw);
                    tally.Equal($"Token after {Tally.Show(value)}", taken ? value : forgets ? "" : token, client.Token);
                }
            }
        }
    }
}
