// The program of a layer's link check (cmake/Layers.cmake): it only has to link.
int main() {
    return 0;
}
