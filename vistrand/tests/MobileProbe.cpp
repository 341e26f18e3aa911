// A library that the exported module loader finds by name.
extern "C" __attribute__((visibility("default"))) int mobileProbeValue()
{
    return 4242;
}
