"""Datasets: the dataset class, its metadata and the data utilities."""
