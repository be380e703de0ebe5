/* A library that the dependency variant of the stand-in needs and that is installed nowhere. */
int ostrel_sd_standin_dependency(void) {
    return 1;
}
