"""The dashboard's own widgets."""
from tarsic.dashboard.custom_widgets.inputs import (TarsicChipSelect, TarsicMultiSelect, TarsicNumberField,
                                                    TarsicRangeSlider)
from tarsic.dashboard.custom_widgets.upload_fields import ClientSideFile, TarsicFileInput

__all__ = ["TarsicNumberField", "TarsicRangeSlider", "TarsicChipSelect", "TarsicMultiSelect", "TarsicFileInput",
           "ClientSideFile"]
