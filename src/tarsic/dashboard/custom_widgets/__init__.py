"""The dashboard's own widgets."""
from tarsic.dashboard.custom_widgets.inputs import (TarsicChipSelect, TarsicMultiSelect, TarsicNumberField,
                                                    TarsicRangeSlider)
from tarsic.dashboard.custom_widgets.upload_fields import ClientSideFile, TarsicFileInput
from tarsic.dashboard.custom_widgets.container import PanelContainerWidget
from tarsic.dashboard.custom_widgets.process import (BinningWidget, DataProcessWidget, EncodingWidget,
                                                     ImputationWidget, ScalingWidget, SplitAndSampleWidget)
from tarsic.dashboard.custom_widgets.table import (RegistryWidget, TarsicRegisterDataTable,
                                                   TarsicRegisteredDataTable, TarsicRegisteredTable,
                                                   TarsicRegisterTable, TarsicRowSelectableTable, TarsicSimpleTable)

__all__ = ["TarsicNumberField", "TarsicRangeSlider", "TarsicChipSelect", "TarsicMultiSelect", "TarsicFileInput",
           "ClientSideFile", "PanelContainerWidget", "BinningWidget", "ScalingWidget", "EncodingWidget",
           "ImputationWidget", "SplitAndSampleWidget", "DataProcessWidget", "TarsicSimpleTable",
           "TarsicRowSelectableTable", "TarsicRegisterDataTable", "TarsicRegisterTable", "TarsicRegisteredTable",
           "TarsicRegisteredDataTable", "RegistryWidget"]
