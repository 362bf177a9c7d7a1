// Entry point: replaced by the command-line start-up order.
int main() { return 0; }
