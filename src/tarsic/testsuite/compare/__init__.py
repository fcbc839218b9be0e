"""Model comparison tests."""
