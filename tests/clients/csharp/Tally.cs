// Counts the checks of a run and prints each failure as it happens; the run
// ends with the line "N passed, N failed". One per run, on the main thread.

using System;
using System.Collections.Generic;
using System.Linq;

namespace Orvex.Tests
{
    internal sealed class Tally
    {
        private int passed;
        private int failed;
        private string group = "";

        internal void Group(string name)
        {
            group = name;
            Console.WriteLine($"-- {name}");
        }

        internal void Check(string name, bool ok, string detail = "")
        {
            if (ok)
            {
                passed++;
                return;
            }
            failed++;
            Console.WriteLine($"FAIL {group}: {name}{(detail == "" ? "" : ": " + detail)}");
        }

        internal void Equal<T>(string name, T expected, T got) =>
            Check(name, EqualityComparer<T>.Default.Equals(expected, got), $"expected {Show(expected)}, got {Show(got)}");

        /// <summary>Status, Ok and Error of a result at once.</summary>
        internal void Result(string name, OrvexResult got, int status, string error)
        {
            Check(name, got.Status == status && got.Ok == (status == 200 && error == "") && got.Error == error,
                $"expected {status} \"{error}\", got {got.Status} ok={got.Ok} \"{got.Error}\"");
        }

        /// <summary>A group whose code threw counts as one failure, and the run goes on.</summary>
        internal void Run(string name, Action body)
        {
            Group(name);
            var clock = System.Diagnostics.Stopwatch.StartNew();
            try
            {
                body();
            }
            catch (Exception error)
            {
                Check("ran without an exception", false, error.ToString());
            }
            Console.WriteLine($"   {clock.Elapsed.TotalSeconds:0.0} s");
        }

        internal int Finish()
        {
            Console.WriteLine($"{passed} passed, {failed} failed");
            return failed == 0 && passed > 0 ? 0 : 1;
        }

        internal static string Show<T>(T value)
        {
            if (value == null) return "null";
            string text = value is IEnumerable<KeyValuePair<string, string>> pairs
                ? "{" + string.Join(", ", pairs.OrderBy(p => p.Key, StringComparer.Ordinal).Select(p => $"{p.Key}={Escape(p.Value)}")) + "}"
                : value.ToString();
            return text.Length > 300 ? text.Substring(0, 300) + "..." : Escape(text);
        }

        private static string Escape(string text) =>
            string.Concat(text.Select(c => c < 0x20 || char.IsSurrogate(c) ? $"\\u{(int)c:x4}" : c.ToString()));
    }
}
