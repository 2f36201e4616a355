// The entry of a room's link check (pellwick_room in CMakeLists.txt): nothing runs.
int main() {
    return 0;
}
