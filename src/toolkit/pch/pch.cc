// anchor for the precompiled header
