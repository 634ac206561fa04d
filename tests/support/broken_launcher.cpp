// Stands in for a launcher build that cannot start: it ends at once, as one missing a library
// or crashing on its first step would.
int main() { return 3; }
