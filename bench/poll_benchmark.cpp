// Benchmarks come with the next change.
int main() {}
