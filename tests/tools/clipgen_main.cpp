// Placeholder until the clip generator lands.
int main() { return 1; }
