// A stand-in for a game engine's main thread: a SynchronizationContext that
// runs what is posted to it, in turn, on the thread that pumps it, and
// counts the posts. A game frame runs posted continuations once per frame,
// so each post is a frame of waiting. Used by one test at a time.

using System;
using System.Collections.Concurrent;
using System.Threading;
using System.Threading.Tasks;

namespace Orvex.Tests
{
    internal sealed class MainThread : SynchronizationContext
    {
        private readonly BlockingCollection<(SendOrPostCallback, object)> queue = new BlockingCollection<(SendOrPostCallback, object)>();
        private int posts;

        internal int Posts => Volatile.Read(ref posts);

        public override void Post(SendOrPostCallback callback, object state)
        {
            Interlocked.Increment(ref posts);
            // Once the body has ended nothing runs here any more, as after a
            // game's scene is gone; what comes later is dropped.
            try
            {
                queue.Add((callback, state));
            }
            catch (InvalidOperationException)
            {
            }
        }

        public override void Send(SendOrPostCallback callback, object state) => throw new NotSupportedException();

        /// <summary>Runs <paramref name="body"/> on this thread with this context, until its task ends.</summary>
        internal void Run(Func<Task> body)
        {
            SynchronizationContext before = Current;
            SetSynchronizationContext(this);
            try
            {
                Task task = body();
                task.ContinueWith(_ => queue.CompleteAdding(), TaskScheduler.Default);
                foreach (var row in queue.GetConsumingEnumerable())
                {
                    var (callback, state) = row;
                    callback(state);
                }
                task.GetAwaiter().GetResult();
            }
            finally
            {
                SetSynchronizationContext(before);
            }
        }
    }
}
