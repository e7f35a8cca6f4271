include $(sort $(wildcard $(BR2_EXTERNAL_KESTRANIX_PATH)/package/*/*.mk))
