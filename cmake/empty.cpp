// Gives every library one source file of its own, so that add_library never
// meets an empty list (a folder of headers alone, a glob that found nothing).
