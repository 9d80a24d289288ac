// Benchmarks come with the next change.
