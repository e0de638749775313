// Keeps the shared test support library non-empty.
namespace corvalen::test {
int support_anchor() { return 0; }
}  // namespace corvalen::test
