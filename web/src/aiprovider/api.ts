// The AI provider commands: each change answers the stored view, which never holds the key.
import { invoke } from '../bridge';
import type { AiProviderView } from './providerForm';

export const getProviderSettings = () => invoke<AiProviderView>('get_ai_provider_settings');
export const saveProviderSettings = (args: Record<string, string>) => invoke<AiProviderView>('save_ai_provider_settings', args);
export const clearProviderCredential = () => invoke<AiProviderView>('clear_ai_provider_credential');
// Settles once the own provider answered a small request.
export const testProviderConnection = () => invoke<null>('test_ai_provider_connection');
