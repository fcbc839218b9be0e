"""ReLU-network interpretation."""
