// Haldimere Models: the program that downloads language models into the shared models folder.
int main() {
    return 0;
}
