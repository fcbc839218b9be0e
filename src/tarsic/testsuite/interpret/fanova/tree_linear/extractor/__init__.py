"""Extractors of linear-leaf tree ensembles: GLM trees, LightGBM linear trees and neural trees."""
